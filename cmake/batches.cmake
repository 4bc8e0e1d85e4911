# Compiling a target's sources in batches.
#
# zel_batch_sources(TARGET) replaces the target's .cpp files by generated
# files that each #include up to ZEL_BATCH_SIZE of them, by their path from
# the checkout's root ("base/fs.cpp"). The headers and the template
# instantiations the files of a batch share (Asio's coroutine machinery,
# nlohmann-json, GoogleTest) are then compiled once per batch instead of once
# per file, which roughly halves the CPU time of a build. The paths are
# relative so that the generated files read the same in every clone and the
# compiler cache reuses their objects across clones (CMake's own unity build
# writes absolute paths). Helpers private to a source file need names that do
# not clash with those of the other files of its library.
option(ZEL_BATCH_BUILD "Compile each library's sources in batches" ON)
set(ZEL_BATCH_SIZE 8 CACHE STRING "Sources per batch")

function(zel_batch_sources target)
  # CMake's own unity build, when asked for, does the batching instead.
  if(NOT ZEL_BATCH_BUILD OR CMAKE_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(files)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.cpp$")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE absolute)
      list(APPEND files ${absolute})
    endif()
  endforeach()
  list(LENGTH files count)
  if(count LESS 2)
    return()
  endif()
  set(batch 0)
  set(in_batch 0)
  set(text "")
  set(batches)
  foreach(absolute IN LISTS files)
    cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    math(EXPR count "${count} - 1")
    if(in_batch EQUAL ZEL_BATCH_SIZE OR count EQUAL 0)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${batch}.cpp)
      file(GENERATE OUTPUT ${out} CONTENT "// Generated: one translation unit for these sources.\n${text}")
      list(APPEND batches ${out})
      set(text "")
      set(in_batch 0)
      math(EXPR batch "${batch} + 1")
    endif()
  endforeach()
  set_source_files_properties(${files} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batches})
  # The root of the checkout, where the batches find the sources they include.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# Every library and executable defined under DIRECTORY and its subfolders.
function(zel_batch_all_targets directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE")
      zel_batch_sources(${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    zel_batch_all_targets(${subdirectory})
  endforeach()
endfunction()
