# The Windows module: the same decoder sources against the real Win32
# kernel and GDI, plus the fault-translation frames of platform/win.
file(GLOB WIN_CORE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/filter/*.cpp ${CMAKE_SOURCE_DIR}/tiff/*.cpp
  ${CMAKE_SOURCE_DIR}/codecs/*.cpp ${CMAKE_SOURCE_DIR}/bitmap/*.cpp)
# Deflate (the inflater and its strip decoder) and JPEG (the decoder and
# its strip decoder) only in the extended build.
if(NOT BALU_TIF_EXTENDED)
  list(FILTER WIN_CORE_SOURCES EXCLUDE REGEX "/codecs/(inflate[^/]*|deflate|jpeg[^/]*)\\.cpp$")
endif()
enable_language(ASM)
# The DLL's VERSIONINFO, from the project's version (mingw's windres).
enable_language(RC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/balu_tif.rc.in ${CMAKE_BINARY_DIR}/balu_tif.rc @ONLY)
add_library(balu_tif SHARED ${WIN_CORE_SOURCES}
  ${CMAKE_SOURCE_DIR}/platform/win/seh_win.cpp
  ${CMAKE_SOURCE_DIR}/platform/win/guard_frame.S
  ${CMAKE_SOURCE_DIR}/platform/win/balu_tif.def
  ${CMAKE_BINARY_DIR}/balu_tif.rc)
target_include_directories(balu_tif PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(balu_tif PRIVATE -Wall -Wextra -fnon-call-exceptions
  -fasynchronous-unwind-tables)
# The converters' AVX2 and AVX-512 steps spill vectors to the stack, which
# Win64 aligns to 16 bytes only; GCC would spill them with aligned moves.
# The assembler makes every such move an unaligned one, as fast on aligned
# addresses.
target_compile_options(balu_tif PRIVATE -Wa,-muse-unaligned-vector-move)
set_target_properties(balu_tif PROPERTIES PREFIX "" SUFFIX ".flt" OUTPUT_NAME balu_tif
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# Nothing beyond the system's own DLLs.
target_link_options(balu_tif PRIVATE -static -static-libgcc -static-libstdc++)
target_link_libraries(balu_tif PRIVATE gdi32 kernel32)

add_executable(contract_test ${CMAKE_SOURCE_DIR}/tests/win/contract_test.cpp)
target_include_directories(contract_test PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(contract_test PRIVATE -static -static-libgcc -static-libstdc++)
target_link_libraries(contract_test PRIVATE gdi32 kernel32)
set_target_properties(contract_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
