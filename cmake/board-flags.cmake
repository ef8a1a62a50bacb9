# Code generation for the stub on the board: bare metal, linked at an absolute address.
# - non-PIC, no abicalls and no small-data (gp) section: nothing sets gp, and every routine but
#   the entry reaches code and data by absolute link-time addresses;
# - no exceptions, RTTI, unwind tables, guard variables or standard library;
# - no jump or switch tables and no loop-to-memset/memcpy rewriting: the read-only data holds only the
#   message texts, and no library routine exists to call.
set(LOADER_BOARD_FLAGS
  -march=mips32r2 -EB -mabi=32 -msoft-float -mno-abicalls -fno-pic -G0 -mno-shared -mno-check-zero-division
  -ffreestanding -fno-builtin -nostdlib -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-unwind-tables -fno-threadsafe-statics -fno-stack-protector -fno-common
  -fno-jump-tables -fno-tree-switch-conversion -fno-tree-loop-distribute-patterns -O2 -Wall -Wextra)
function(loader_board_flags target)
  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:${LOADER_BOARD_FLAGS}>"
    "$<$<COMPILE_LANGUAGE:C>:${LOADER_BOARD_FLAGS}>"
    "$<$<COMPILE_LANGUAGE:ASM>:-march=mips32r2;-EB;-mabi=32;-msoft-float;-mno-abicalls;-fno-pic;-G0>")
endfunction()
