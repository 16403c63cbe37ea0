# Imported targets for the dependencies that scripts/bootstrap provides.

# SQLite, compiled in from the amalgamation.
add_library(tovra_sqlite STATIC ${TOVRA_SQLITE_DIR}/sqlite3.c)
target_include_directories(tovra_sqlite SYSTEM PUBLIC ${TOVRA_SQLITE_DIR})
target_compile_definitions(tovra_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION)
target_compile_options(tovra_sqlite PRIVATE -w)
target_link_libraries(tovra_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

# ONNX Runtime: the shared library is copied next to the executables' lib folder
# so that the rpath $ORIGIN/../lib finds it wherever the build tree is.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
file(COPY ${TOVRA_ORT_DIR}/lib/libonnxruntime.so.1 DESTINATION ${CMAKE_BINARY_DIR}/lib)
add_library(tovra_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(tovra_onnxruntime PROPERTIES
  IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/lib/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1)
target_include_directories(tovra_onnxruntime SYSTEM INTERFACE ${TOVRA_ORT_DIR}/include)

# llama.cpp static libraries (CPU). Only the shim sees its headers.
set(_llb ${TOVRA_LLAMA_DIR}/build)
set(_lls ${TOVRA_LLAMA_DIR}/src)
foreach(lib ggml-base:ggml/src/libggml-base.a ggml-cpu:ggml/src/libggml-cpu.a ggml:ggml/src/libggml.a
            llama:src/libllama.a llama-common:common/libllama-common.a
            llama-common-base:common/libllama-common-base.a llama-httplib:vendor/cpp-httplib/libcpp-httplib.a)
  string(REPLACE ":" ";" pair ${lib})
  list(GET pair 0 name)
  list(GET pair 1 path)
  add_library(tovra_dep_${name} STATIC IMPORTED GLOBAL)
  set_target_properties(tovra_dep_${name} PROPERTIES IMPORTED_LOCATION ${_llb}/${path})
endforeach()
add_library(tovra_llama INTERFACE)
target_include_directories(tovra_llama SYSTEM INTERFACE
  ${_lls}/include ${_lls}/ggml/include ${_lls}/common ${_lls}/vendor)
# Static archives that refer to each other: link them as one group. The
# vendored cpp-httplib (used only by llama.cpp's downloader, which the shim
# never calls) stays out: in a test binary it would stand in for Debian's
# shared cpp-httplib, which the test servers were compiled against.
target_link_libraries(tovra_llama INTERFACE
  "-Wl,--start-group"
  tovra_dep_llama-common tovra_dep_llama-common-base tovra_dep_llama tovra_dep_ggml tovra_dep_ggml-cpu
  tovra_dep_ggml-base
  "-Wl,--end-group"
  Threads::Threads ${CMAKE_DL_LIBS} m)
