/*
 * The demo kernel: a stand-in payload that shows what the boot stub handed over. Entered at
 * its first byte at the kernel address, it prints
 *
 *     demo kernel: a0=XXXXXXXX a1=XXXXXXXX a2=XXXXXXXX a3=XXXXXXXX
 *
 * with the values it received in a0..a3 and a carriage return after the line feed, then
 * stays in a branch to itself. Output goes through the UART the boot loader set up: wait for
 * THRE in LSR, write the character to THR as one 32-bit word, wait for THRE again.
 *
 * Registers: s0..s3 keep a0..a3, s4 the UART, s5 and s6 the return addresses of puts and
 * put_hex; no stack and no memory but the text.
 */

#define UART		(0xA0000000 | DEMO_UART_BASE)	/* kseg1: uncached */
#define UART_THR	0x00
#define UART_LSR	0x14
#define LSR_THRE	0x20

	.set	noreorder

	.section .text.entry, "ax", @progbits
	.globl	kernel_entry
kernel_entry:
	move	$s0, $a0
	move	$s1, $a1
	move	$s2, $a2
	move	$s3, $a3
	li	$s4, UART

	la	$a0, title
	bal	puts
	 nop

	/* " aN=" and eight hexadecimal digits, for each argument. */
	.macro	show n, reg
	la	$a0, name_\n
	bal	puts
	 nop
	bal	put_hex
	 move	$a0, \reg
	.endm
	show	0, $s0
	show	1, $s1
	show	2, $s2
	show	3, $s3

	bal	putc
	 li	$a0, '\n'
halt:
	b	halt
	 nop

/* putc: a0 = character; a line feed is followed by a carriage return. */
putc:
1:	lw	$t0, UART_LSR($s4)
	andi	$t0, $t0, LSR_THRE
	beqz	$t0, 1b
	 nop
	sw	$a0, UART_THR($s4)
2:	lw	$t0, UART_LSR($s4)
	andi	$t0, $t0, LSR_THRE
	beqz	$t0, 2b
	 nop
	li	$t1, '\n'
	bne	$a0, $t1, 3f
	 nop
	b	1b
	 li	$a0, '\r'
3:	jr	$ra
	 nop

/* puts: a0 = NUL-terminated text. */
puts:
	move	$s5, $ra
	move	$t2, $a0
1:	lbu	$a0, 0($t2)
	beqz	$a0, 2f
	 nop
	bal	putc
	 addiu	$t2, $t2, 1
	b	1b
	 nop
2:	jr	$s5
	 nop

/* put_hex: a0 = value, printed as eight hexadecimal digits. */
put_hex:
	move	$s6, $ra
	move	$t3, $a0
	li	$t4, 8				# digits left
1:	srl	$a0, $t3, 28
	sll	$t3, $t3, 4
	sltiu	$t1, $a0, 10
	bnez	$t1, 2f
	 addiu	$a0, $a0, '0'
	addiu	$a0, $a0, 'a' - '0' - 10
2:	bal	putc
	 addiu	$t4, $t4, -1
	bnez	$t4, 1b
	 nop
	jr	$s6
	 nop

	.section .rodata, "a", @progbits
title:	.asciz	"demo kernel:"
name_0:	.asciz	" a0="
name_1:	.asciz	" a1="
name_2:	.asciz	" a2="
name_3:	.asciz	" a3="
