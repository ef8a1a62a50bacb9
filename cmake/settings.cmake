# Build settings of the boot image. Every address and size is fixed when the image is built;
# the stub configures nothing at run time. Both the board build and the host build read these,
# so the host tests check the same values the image carries.
set(LOADER_KERNEL_ADDR 0x80060000 CACHE STRING "Where the kernel is decoded and entered (also the load address)")
set(LOADER_LINK_ADDR 0x81800000 CACHE STRING "Where the stub moves itself and runs")
set(LOADER_UART_BASE 0x18020000 CACHE STRING "Physical base of the 16550-compatible UART")
set(LOADER_STACK_SIZE 8192 CACHE STRING "Bytes of stack between the variables block and the workspace")
set(LOADER_CACHE_LINE 32 CACHE STRING "Cache line size in bytes")
set(LOADER_BANNER "Halvene kernel loader for AR7XXX/AR9XXX" CACHE STRING "Banner line printed first")
set(LOADER_ATTRIBUTION "Copyright (C) 2026 The Halvene developers" CACHE STRING "Attribution line printed under the banner")

set(LOADER_SETTINGS
  LOADER_KERNEL_ADDR LOADER_LINK_ADDR LOADER_UART_BASE LOADER_STACK_SIZE LOADER_CACHE_LINE
  LOADER_BANNER LOADER_ATTRIBUTION)

foreach(text LOADER_BANNER LOADER_ATTRIBUTION)
  if(${text} MATCHES "[%\"\\\\]")
    message(FATAL_ERROR "${text} must not hold %, \" or \\: it is printed as a format")
  endif()
endforeach()

set(LOADER_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in ${LOADER_GENERATED_DIR}/build_settings.h @ONLY)
