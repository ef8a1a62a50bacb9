/* loader_main: the stub's main routine, entered once by startup's jump at the link address
 * with $sp 16 bytes below stack_top and a0..$a3 as the boot loader passed them.
 *
 *   1. Keep a0..$a3 in the four argument slots above $sp and $ra in a frame of its own.
 *   2. Run the boot sequence (boot.cpp); it returns only when the kernel is ready.
 *   3. Restore $ra, $sp and a0..$a3, load the kernel's address into $t9 and jump to it.
 *
 * s0..s7 and fp come back unchanged from the boot sequence (callee-saved), and nothing in the
 * stub uses gp, k0 or k1, so the kernel is entered with all of them as the boot loader left
 * them. This is a jump, not a call: nothing leads back into the stub.
 */
        .set    noreorder
        .set    nomacro

        .text
        .globl  loader_main
        .type   loader_main, @function
        .ent    loader_main
loader_main:
        sw      $a0, 0($sp)  # 1. the argument slots the entry gives us
        sw      $a1, 4($sp)
        sw      $a2, 8($sp)
        sw      $a3, 12($sp)
        addiu   $sp, $sp, -24  # argument slots for the callee, ra, 8-byte alignment
        sw      $ra, 20($sp)

        jal     boot_sequence  # 2.
        nop

        lw      $ra, 20($sp)  # 3.
        addiu   $sp, $sp, 24
        lw      $a0, 0($sp)
        lw      $a1, 4($sp)
        lw      $a2, 8($sp)
        lw      $a3, 12($sp)
        lui     $t9, %hi(kernel_addr)
        lw      $t9, %lo(kernel_addr)($t9)
        jr      $t9
        nop
        .end    loader_main
        .size   loader_main, . - loader_main
