# Host build: the firmware on the virtual board, the tests and the ring tools.

# GCC 12 reports false -Wrestrict overlaps inside std::string concatenation when optimising.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-restrict)
endif()
if(NODE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set(PLATFORM_INCLUDES ${CMAKE_SOURCE_DIR}/platform/include ${CMAKE_SOURCE_DIR}/platform/host)
set(FIRMWARE_INCLUDES ${FIRMWARE_DIR}/inc)

# The chip-support layer with the host seam, position independent so that every node module
# carries its own copy (its own SystemCoreClock, its own seam).
add_library(platform_host OBJECT ${PLATFORM_SOURCES}
  ${CMAKE_SOURCE_DIR}/platform/host/seam.cpp
  ${CMAKE_SOURCE_DIR}/platform/host/reset_entry.cpp)
target_include_directories(platform_host PUBLIC ${PLATFORM_INCLUDES})
set_target_properties(platform_host PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(firmware_common OBJECT ${FIRMWARE_COMMON_SOURCES})
target_include_directories(firmware_common PUBLIC ${FIRMWARE_INCLUDES} ${PLATFORM_INCLUDES})
set_target_properties(firmware_common PROPERTIES POSITION_INDEPENDENT_CODE ON)

# On the host the firmware's entry point is node_main, so that it can sit beside a program's main.
set_source_files_properties(${FIRMWARE_DIR}/src/main.cpp PROPERTIES COMPILE_DEFINITIONS main=node_main)

# Node 3 linked statically, for the module tests that look at the firmware's variables directly.
add_library(fw3 STATIC ${FIRMWARE_NODE_SOURCES}
  $<TARGET_OBJECTS:firmware_common> $<TARGET_OBJECTS:platform_host>)
target_include_directories(fw3 PUBLIC ${FIRMWARE_INCLUDES} ${PLATFORM_INCLUDES})
target_compile_definitions(fw3 PRIVATE NR_DISP=3)
set_target_properties(fw3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

# One loadable firmware image per node address, each with its own globals, for whole-node tests
# and the ring simulator.
set(NODE_MODULE_DIR ${CMAKE_BINARY_DIR}/nodes)
set(NODE_MODULES)
foreach(addr RANGE 1 15)
  add_library(node${addr} MODULE ${FIRMWARE_NODE_SOURCES}
    $<TARGET_OBJECTS:firmware_common> $<TARGET_OBJECTS:platform_host>)
  target_include_directories(node${addr} PRIVATE ${FIRMWARE_INCLUDES} ${PLATFORM_INCLUDES})
  target_compile_definitions(node${addr} PRIVATE NR_DISP=${addr})
  target_link_options(node${addr} PRIVATE -Wl,-Bsymbolic)
  set_target_properties(node${addr} PROPERTIES PREFIX "" OUTPUT_NAME "node${addr}"
    LIBRARY_OUTPUT_DIRECTORY ${NODE_MODULE_DIR})
  list(APPEND NODE_MODULES node${addr})
endforeach()
add_custom_target(node_modules DEPENDS ${NODE_MODULES})

add_subdirectory(ringframe)
add_subdirectory(vboard)
add_subdirectory(tools)
enable_testing()
add_subdirectory(tests)
