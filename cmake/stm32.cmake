# Chip image: node.elf for the STM32F103 (64 KiB flash, 20 KiB RAM) with its .bin, .hex, map,
# per-function stack usage and a size report after every link.
set(LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/platform/target/stm32f103.ld)

# Full debug information in every image for the debugger: source lines, the functions the
# compiler inlined, the firmware's globals with their types. (Macro information, -g3, does not
# survive the link-time optimisation in a form the debugger reads, so it is left out.) With link-time
# optimisation the code and its final debug information are generated at the link, so the flag
# goes on the link line too. It lives in sections that are not loaded and changes no byte of what
# is flashed: tests/image/check_debug_info.sh builds once with NODE_DEBUG_INFO=OFF and compares.
option(NODE_DEBUG_INFO "Chip images carry full debug information" ON)
if(NODE_DEBUG_INFO)
  add_compile_options(-g)
  add_link_options(-g)
endif()
set(NODE_STARTUP_SOURCES
  ${FIRMWARE_DIR}/startup/startup_stm32.S
  ${FIRMWARE_DIR}/src/syscalls.cpp)

set(NODE_INCLUDES
  ${CMAKE_SOURCE_DIR}/platform/include ${CMAKE_SOURCE_DIR}/platform/target ${FIRMWARE_DIR}/inc)

# What does not depend on the node address is compiled once, for node.elf and every nodeN.elf.
add_library(node_common OBJECT ${PLATFORM_SOURCES} ${FIRMWARE_COMMON_SOURCES} ${NODE_STARTUP_SOURCES})
target_include_directories(node_common PRIVATE ${NODE_INCLUDES})
set_target_properties(node_common PROPERTIES INTERPROCEDURAL_OPTIMIZATION ON)

# Every image carries its node address as the absolute symbol NODE_ADDRESS (value 1 to 15) in
# its symbol table: nothing of it goes to flash or RAM, and the ring program reads it from the
# ELF to check that an image is the node it is asked to be.
add_executable(node.elf ${FIRMWARE_NODE_SOURCES} $<TARGET_OBJECTS:node_common>)
target_include_directories(node.elf PRIVATE ${NODE_INCLUDES})
target_compile_definitions(node.elf PRIVATE NR_DISP=${NR_DISP})
# With link-time optimisation the code is generated at the link, so the per-function stack usage
# comes from there: -fstack-usage on the link line makes each LTRANS partition write a .su file,
# and -dumpdir puts them in one directory of their own, emptied before every link so that no
# partition of an earlier link is left behind. tests/image/check_image.py reads them.
set(NODE_STACK_USAGE_DIR ${CMAKE_BINARY_DIR}/stack-usage)
# newlib-nano (-specs=nano.specs) and --gc-sections come from the toolchain file.
target_link_options(node.elf PRIVATE
  -T${LINKER_SCRIPT}
  -Wl,-Map=${CMAKE_BINARY_DIR}/node.map,--cref
  -Wl,--no-warn-rwx-segments
  -Wl,--defsym=NODE_ADDRESS=${NR_DISP}
  -fstack-usage -dumpdir ${NODE_STACK_USAGE_DIR}/node.elf.)
add_custom_command(TARGET node.elf PRE_LINK
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${NODE_STACK_USAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${NODE_STACK_USAGE_DIR}
  VERBATIM)
# Link-time optimisation lets the one-line register operations inline into the interrupt
# handlers, which keeps the receive path short.
set_target_properties(node.elf PROPERTIES
  INTERPROCEDURAL_OPTIMIZATION ON
  LINK_DEPENDS ${LINKER_SCRIPT}
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

add_custom_command(TARGET node.elf POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:node.elf> ${CMAKE_BINARY_DIR}/node.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:node.elf> ${CMAKE_BINARY_DIR}/node.hex
  COMMAND ${CMAKE_SIZE} -A -x $<TARGET_FILE:node.elf>
  COMMAND ${CMAKE_SIZE} -B $<TARGET_FILE:node.elf>
  BYPRODUCTS ${CMAKE_BINARY_DIR}/node.bin ${CMAKE_BINARY_DIR}/node.hex ${CMAKE_BINARY_DIR}/node.map
  COMMENT "node.elf (NR_DISP=${NR_DISP}): node.bin, node.hex, sizes"
  VERBATIM)

# One image per node address for the chip nodes of the virtual ring: nodes/nodeN.elf, N = 1 to
# 15, from the same sources with NR_DISP = N (node.elf above keeps the configured address).
set(NODE_IMAGE_DIR ${CMAKE_BINARY_DIR}/nodes)
set(NODE_IMAGES)
foreach(addr RANGE 1 15)
  add_executable(node${addr}.elf ${FIRMWARE_NODE_SOURCES} $<TARGET_OBJECTS:node_common>)
  target_include_directories(node${addr}.elf PRIVATE ${NODE_INCLUDES})
  target_compile_definitions(node${addr}.elf PRIVATE NR_DISP=${addr})
  target_link_options(node${addr}.elf PRIVATE
    -T${LINKER_SCRIPT} -Wl,--no-warn-rwx-segments -Wl,--defsym=NODE_ADDRESS=${addr})
  set_target_properties(node${addr}.elf PROPERTIES
    INTERPROCEDURAL_OPTIMIZATION ON
    LINK_DEPENDS ${LINKER_SCRIPT}
    RUNTIME_OUTPUT_DIRECTORY ${NODE_IMAGE_DIR})
  list(APPEND NODE_IMAGES node${addr}.elf)
endforeach()
add_custom_target(node_images DEPENDS ${NODE_IMAGES})

# Writing a board over an ST-LINK probe; neither runs as part of the build.
add_custom_target(flash-stlink
  COMMAND st-flash --reset write ${CMAKE_BINARY_DIR}/node.bin 0x08000000
  DEPENDS node.elf
  COMMENT "st-flash: node.bin to 0x08000000"
  USES_TERMINAL VERBATIM)
add_custom_target(flash-openocd
  COMMAND openocd -f interface/stlink.cfg -f target/stm32f1x.cfg
          -c "program ${CMAKE_BINARY_DIR}/node.elf verify reset exit"
  DEPENDS node.elf
  COMMENT "openocd: program node.elf"
  USES_TERMINAL VERBATIM)
