# Build settings of the boot image. Every address and size is fixed when the image is built;
# the stub configures nothing at run time. Both the board build and the host build read these,
# so the host tests check the same values the image carries.
#
# Each setting is checked here, when the build is configured: a value that could not boot
# (a cache pass that never ends, a misaligned stack, a layout past the cached segment, a text
# the print core refuses) stops the configure with one error naming the setting, its value and
# the rule. Numbers are taken as decimal or 0x... hexadecimal and passed on in one spelling
# (addresses in hexadecimal, sizes in decimal), so every consumer reads the same value.

# The board build gets the host build's values through this file (see CMakeLists.txt).
if(LOADER_SETTINGS_FILE)
  include(${LOADER_SETTINGS_FILE})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LOADER_SETTINGS_FILE})
endif()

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

# The cache lines the board tests boot stubs with (cmake/stub-variants.cmake builds the others).
set(LOADER_TEST_CACHE_LINES 16 32 64)

function(loader_refuse name rule)
  message(FATAL_ERROR "${name}=$CACHE{${name}}: ${rule}")
endfunction()

# ${name} as a 32-bit number, into ${name}_value (decimal) and ${name} (in the given spelling).
function(loader_number name spelling)
  set(text "${${name}}")
  if(text MATCHES "^0[xX]([0-9a-fA-F]+)$")
    set(limit 8)
  elseif(text MATCHES "^([0-9]+)$")
    set(limit 10)
  else()
    loader_refuse(${name} "not a number: write it in decimal or as 0x followed by hexadecimal digits")
  endif()
  string(REGEX REPLACE "^0+(.)" "\\1" digits "${CMAKE_MATCH_1}")
  string(LENGTH "${digits}" length)
  if(limit EQUAL 8)
    set(digits "0x${digits}")
  endif()
  if(length GREATER limit)
    loader_refuse(${name} "the number must fit in 32 bits")
  endif()
  math(EXPR value "${digits}")
  if(value GREATER 4294967295)
    loader_refuse(${name} "the number must fit in 32 bits")
  endif()
  math(EXPR spelled "${value}" OUTPUT_FORMAT ${spelling})
  set(${name}_value ${value} PARENT_SCOPE)
  set(${name} ${spelled} PARENT_SCOPE)
endfunction()

function(loader_check_settings)
  # Layout figures the checks need.
  # (in decimal: if() compares decimal numbers only).
  math(EXPR segment_start 0x80000000)  # the cached, unmapped segment, kseg0
  math(EXPR segment_end 0xA0000000)    # one past its last byte
  math(EXPR physical_end 0x20000000)   # what kseg1 (0xA0000000 + physical) reaches
  set(uart_span 24)                  # the UART's registers the stub uses: THR at +0 to LSR at +0x14
  set(vars_room 63)                  # the gap before the variables block (up to 31) and the block
  set(largest_workspace 12590296)    # 4 * (1846 + (768 << 12)) bytes: lc 8 + lp 4, properties 224
  set(least_stack 1024)              # twice the deepest stack use the board tests measure (< 512)
  set(least_room 65536)              # the least kernel room: the stub alone is about 7.5 KB
  set(print_run 256)                 # the longest literal run the print core takes

  foreach(name LOADER_KERNEL_ADDR LOADER_LINK_ADDR LOADER_UART_BASE)
    loader_number(${name} HEXADECIMAL)
  endforeach()
  foreach(name LOADER_STACK_SIZE LOADER_CACHE_LINE)
    loader_number(${name} DECIMAL)
  endforeach()

  # A line is a power of two: the passes align with a mask and step by the line; any other
  # length never meets the end of the pass.
  set(line_ok FALSE)
  foreach(line 16 32 64 128)
    if(LOADER_CACHE_LINE_value EQUAL line)
      set(line_ok TRUE)
    endif()
  endforeach()
  if(NOT line_ok)
    loader_refuse(LOADER_CACHE_LINE "a cache line must be a power of two from 16 to 128 bytes")
  endif()

  math(EXPR stack_rest "${LOADER_STACK_SIZE_value} % 8")
  if(stack_rest OR LOADER_STACK_SIZE_value LESS least_stack)
    loader_refuse(LOADER_STACK_SIZE "the stack must be a multiple of 8 bytes (the calling convention's stack alignment) and at least ${least_stack} (the deepest stack use the board tests measure is under 512 bytes)")
  endif()

  # The link address: the image is copied there and run, followed by the variables, the stack
  # and the workspace, all in the cached segment. The loaded image must end at or below the
  # link address (the copy may not overlap it), so the image is at most link - kernel bytes
  # long and everything the stub owns ends by 2 * link - kernel + 63 + stack + workspace.
  foreach(name LOADER_LINK_ADDR LOADER_KERNEL_ADDR)
    math(EXPR rest "${${name}_value} % 4")
    if(rest OR ${name}_value LESS segment_start OR NOT ${name}_value LESS segment_end)
      loader_refuse(${name} "an address must be a multiple of 4 in the cached segment, 0x80000000 to 0x9FFFFFFF")
    endif()
  endforeach()
  math(EXPR room "${LOADER_LINK_ADDR_value} - ${LOADER_KERNEL_ADDR_value}")
  if(room LESS least_room)
    loader_refuse(LOADER_KERNEL_ADDR "the kernel address must lie at least ${least_room} bytes below LOADER_LINK_ADDR (${LOADER_LINK_ADDR}): the image is loaded there and must end below the link address, and the kernel is decoded into the same room")
  endif()
  math(EXPR layout_end
    "2 * ${LOADER_LINK_ADDR_value} - ${LOADER_KERNEL_ADDR_value} + ${vars_room} + ${LOADER_STACK_SIZE_value} + ${largest_workspace}")
  if(layout_end GREATER segment_end)
    math(EXPR highest_link
      "(${segment_end} + ${LOADER_KERNEL_ADDR_value} - ${vars_room} - ${LOADER_STACK_SIZE_value} - ${largest_workspace}) / 2 / 4 * 4"
      OUTPUT_FORMAT HEXADECIMAL)
    loader_refuse(LOADER_LINK_ADDR "the longest image (up to LOADER_LINK_ADDR - LOADER_KERNEL_ADDR bytes), the variables, the ${LOADER_STACK_SIZE}-byte stack and the largest workspace (${largest_workspace} bytes, lc 8 + lp 4) must end at or below 0xA0000000; with LOADER_KERNEL_ADDR ${LOADER_KERNEL_ADDR} that allows a link address up to ${highest_link}")
  endif()

  math(EXPR rest "${LOADER_UART_BASE_value} % 4")
  math(EXPR uart_end "${LOADER_UART_BASE_value} + ${uart_span}")
  if(rest OR uart_end GREATER physical_end)
    loader_refuse(LOADER_UART_BASE "the UART base must be a word-aligned physical address from 0 to 0x1FFFFFE8: the stub reaches its registers, up to the line status at +0x14, through 0xA0000000 + base")
  endif()
  # RAM starts at physical 0 on these boards and the layout may use it up to its end: the
  # UART's registers lie above that, in a 4 KiB page of their own (as the emulated board maps
  # them).
  math(EXPR lowest_uart "(${layout_end} - ${segment_start} + 4095) / 4096 * 4096")
  if(LOADER_UART_BASE_value LESS lowest_uart)
    # The other way out: a link address low enough for the layout to end below the UART's page.
    math(EXPR highest_link
      "(${segment_start} + ${LOADER_UART_BASE_value} / 4096 * 4096 + ${LOADER_KERNEL_ADDR_value} - ${vars_room} - ${LOADER_STACK_SIZE_value} - ${largest_workspace}) / 2 / 4 * 4")
    math(EXPR lowest_link "${LOADER_KERNEL_ADDR_value} + ${least_room}")
    set(lower_link "")
    if(NOT highest_link LESS lowest_link)
      math(EXPR highest_link "${highest_link}" OUTPUT_FORMAT HEXADECIMAL)
      set(lower_link "LOADER_LINK_ADDR at most ${highest_link}")
    endif()
    set(rule "the UART must lie above the RAM the layout may use (from physical 0 to the end of the largest workspace after the longest image at LOADER_LINK_ADDR ${LOADER_LINK_ADDR}), in a page of its own")
    math(EXPR highest_uart "${physical_end} - 4096")
    if(lowest_uart GREATER highest_uart)
      if(NOT lower_link)
        set(lower_link "a lower LOADER_LINK_ADDR")
      endif()
      loader_refuse(LOADER_LINK_ADDR "the layout at its largest (the longest image, the variables, the stack and the largest workspace) leaves no page for the UART above it, below physical 0x20000000; it needs ${lower_link} (with LOADER_UART_BASE ${LOADER_UART_BASE})")
    endif()
    math(EXPR lowest_uart "${lowest_uart}" OUTPUT_FORMAT HEXADECIMAL)
    if(lower_link)
      set(lower_link ", or ${lower_link}")
    endif()
    loader_refuse(LOADER_UART_BASE "${rule}: at ${lowest_uart} or higher${lower_link}")
  endif()

  # The texts are printed as formats and compiled into string literals: one line of plain text,
  # short enough for one literal run of the print core. The banner's run is "\n\n", the banner
  # and "\n"; the attribution's is the attribution and "\n". Lengths count bytes (UTF-8 is fine).
  string(ASCII 1 first_control)
  string(ASCII 31 last_control)
  string(ASCII 127 delete)
  foreach(text LOADER_BANNER LOADER_ATTRIBUTION)
    if(${text} MATCHES "[%\"\\\\]")
      loader_refuse(${text} "the text must not hold %, \" or \\: it is printed as a format")
    endif()
    if(${text} MATCHES "[${first_control}-${last_control}${delete}]")
      loader_refuse(${text} "the text must be one line without control characters")
    endif()
  endforeach()
  string(LENGTH "${LOADER_BANNER}" banner_bytes)
  math(EXPR banner_limit "${print_run} - 3")
  if(banner_bytes GREATER banner_limit)
    loader_refuse(LOADER_BANNER "${banner_bytes} bytes; the banner may have at most ${banner_limit} (with \"\\n\\n\" before it and \"\\n\" after it, it is one run of the print core, at most ${print_run} bytes)")
  endif()
  string(LENGTH "${LOADER_ATTRIBUTION}" attribution_bytes)
  math(EXPR attribution_limit "${print_run} - 1")
  if(attribution_bytes GREATER attribution_limit)
    loader_refuse(LOADER_ATTRIBUTION "${attribution_bytes} bytes; the attribution may have at most ${attribution_limit} (with the \"\\n\" after it, it is one run of the print core, at most ${print_run} bytes)")
  endif()

  # The numbers in their one spelling, for the header, the link script and the board build.
  foreach(name LOADER_KERNEL_ADDR LOADER_LINK_ADDR LOADER_UART_BASE LOADER_STACK_SIZE LOADER_CACHE_LINE)
    set(${name} ${${name}} PARENT_SCOPE)
  endforeach()
endfunction()
loader_check_settings()

# What the image tool reads (board build): the settings the stub was built with, NAME=value.
function(loader_write_settings_env path)
  set(text "")
  foreach(name ${LOADER_SETTINGS})
    string(APPEND text "${name}=${${name}}\n")
  endforeach()
  file(WRITE ${path} "${text}")
endfunction()

# What the board build includes as LOADER_SETTINGS_FILE (host build): every setting as a cache
# entry, the text ones in bracket arguments, so a ';' or a '$' arrives as it was. Rewritten only
# when a value changes; the board build configures itself again when it does.
function(loader_write_settings_file path)
  set(text "")
  foreach(name ${LOADER_SETTINGS})
    set(value "${${name}}")
    set(eq "=")
    string(FIND "${value}" "]${eq}]" clash)
    while(NOT clash EQUAL -1)
      string(APPEND eq "=")
      string(FIND "${value}" "]${eq}]" clash)
    endwhile()
    string(APPEND text "set(${name} [${eq}[${value}]${eq}] CACHE STRING \"\" FORCE)\n")
  endforeach()
  file(WRITE ${path}.new "${text}")
  configure_file(${path}.new ${path} COPYONLY)
endfunction()

set(LOADER_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in ${LOADER_GENERATED_DIR}/build_settings.h @ONLY)
