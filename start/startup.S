/*
 * startup: the image's first instruction. The boot loader jumps here wherever it placed the
 * image (normally 0x80060000); everything else in the stub is linked for link_addr. This
 * routine runs without a stack and changes only t0-t3, at, ra and sp, so a0-a3 and every
 * other register reach loader_main as the boot loader left them.
 *
 *  1. Coprocessor 0: WatchLo, WatchHi and Cause cleared; Status gets CU0 set and IE, EXL,
 *     ERL and KSU cleared (every other bit kept); hazard barrier; K0 in Config becomes 3
 *     (cacheable, write-back; every other bit kept); nop; Count and Compare cleared; hazard
 *     barrier.
 *  2. Run-address probe: t0 = link address of the probe's return point, bal to it leaves its
 *     run address in ra; offset = ra - t0.
 *  3. Offset zero: the image already lies at link_addr, skip to step 6.
 *  4. Copy the image, ascending, from link_addr + offset to link_addr up to stream_end: whole
 *     words, then the last partial word byte by byte, so no byte past the image is read and
 *     nothing is written into the gap after it.
 *  5. Cache pass over the copy: every line that holds a byte of the image, from link_addr
 *     down-aligned to stream_end up-aligned, data cache written back and invalidated, then
 *     instruction cache invalidated; then sync. The end is taken from stream_end: the
 *     variables sit on a 32-byte boundary, which with longer lines can lie inside the line
 *     that holds the image's last bytes.
 *  6. Clear the variables block, vars_start to vars_end, one word at a time.
 *  7. sp = stack_top - 16 (the four argument slots of the routine entered).
 *  8. Jump to loader_main at its link address.
 *
 * Until the final jump the code runs wherever the image was loaded, so every branch before it
 * is relative to the program counter; addresses loaded with la are link-time values.
 */

#include "build_settings.h"

/* Coprocessor 0 registers, select 0. */
#define CP0_COUNT	$9
#define CP0_COMPARE	$11
#define CP0_STATUS	$12
#define CP0_CAUSE	$13
#define CP0_CONFIG	$16
#define CP0_WATCHLO	$18
#define CP0_WATCHHI	$19

/* Status bits. */
#define ST_CU0		0x10000000	/* coprocessor 0 usable */
#define ST_KSU		0x00000018	/* mode: 0 is kernel */
#define ST_ERL		0x00000004	/* error level */
#define ST_EXL		0x00000002	/* exception level */
#define ST_IE		0x00000001	/* interrupt enable */
#define ST_CLEAR	(ST_KSU | ST_ERL | ST_EXL | ST_IE)

/* Config: cache mode of the cached kernel segment. */
#define CONF_K0_MASK	0x7
#define CONF_K0_WB	0x3		/* cacheable, noncoherent, write-back, write-allocate */

/* Cache operations (op field of the cache instruction). */
#define HIT_INVALIDATE_I	0x10
#define HIT_WRITEBACK_INV_D	0x15

#define CACHE_LINE	LOADER_CACHE_LINE
#define ARG_SLOTS	16		/* o32: four argument words above sp */

	.set	noreorder
	.set	noat

	.section .text.entry, "ax", @progbits
	.align	2
	.globl	startup
	.type	startup, @function
	.ent	startup
startup:
	/* 1. Coprocessor 0. */
	mtc0	$zero, CP0_WATCHLO
	mtc0	$zero, CP0_WATCHHI		# first watchpoint off
	mtc0	$zero, CP0_CAUSE
	mfc0	$t0, CP0_STATUS
	li	$t1, ST_CU0 | ST_CLEAR
	or	$t0, $t0, $t1			# CU0 and the five bits set ...
	xori	$t0, $t0, ST_CLEAR		# ... then the five cleared
	mtc0	$t0, CP0_STATUS
	ehb
	mfc0	$t0, CP0_CONFIG
	li	$t1, ~CONF_K0_MASK
	and	$t0, $t0, $t1
	ori	$t0, $t0, CONF_K0_WB
	mtc0	$t0, CP0_CONFIG
	nop
	mtc0	$zero, CP0_COUNT
	mtc0	$zero, CP0_COMPARE
	ehb

	/* 2. Run-address probe. */
	la	$t0, .Lprobe			# link address of the return point
	bal	.Lprobe				# ra = its run address
	 nop
.Lprobe:
	subu	$t1, $ra, $t0			# t1 = offset (modulo 2^32)

	/* 3. Already at link_addr: nothing to copy. */
	beq	$t1, $zero, .Lclear
	 nop

	/* 4. Copy: t0 = source, t2 = destination, t3 = end of the whole words. */
	la	$t2, link_addr
	addu	$t0, $t2, $t1
	la	$t3, stream_end
	li	$at, -4
	and	$t3, $t3, $at
.Lcopy_words:
	beq	$t2, $t3, .Lcopy_tail
	 nop
	lw	$at, 0($t0)
	addiu	$t0, $t0, 4
	sw	$at, 0($t2)
	b	.Lcopy_words
	 addiu	$t2, $t2, 4
.Lcopy_tail:
	la	$t3, stream_end			# the last 0 to 3 bytes
.Lcopy_bytes:
	beq	$t2, $t3, .Lcache
	 nop
	lbu	$at, 0($t0)
	addiu	$t0, $t0, 1
	sb	$at, 0($t2)
	b	.Lcopy_bytes
	 addiu	$t2, $t2, 1

	/* 5. Cache pass over the copy, then sync: t0 = line, t1 = end. */
.Lcache:
	li	$at, -CACHE_LINE
	la	$t0, link_addr
	and	$t0, $t0, $at
	la	$t1, stream_end + CACHE_LINE - 1
	and	$t1, $t1, $at			# one past the line holding the last byte
.Lcache_line:
	beq	$t0, $t1, .Lcached
	 nop
	cache	HIT_WRITEBACK_INV_D, 0($t0)
	cache	HIT_INVALIDATE_I, 0($t0)
	b	.Lcache_line
	 addiu	$t0, $t0, CACHE_LINE
.Lcached:
	sync

	/* 6. Clear the variables block. */
.Lclear:
	la	$t0, vars_start
	la	$t1, vars_end
.Lclear_word:
	beq	$t0, $t1, .Lcleared
	 nop
	sw	$zero, 0($t0)
	b	.Lclear_word
	 addiu	$t0, $t0, 4

	/* 7. Stack pointer. */
.Lcleared:
	la	$sp, stack_top - ARG_SLOTS

	/* 8. Into the linked copy. */
	la	$t0, loader_main
	jr	$t0
	 nop
	.end	startup
	.size	startup, . - startup
