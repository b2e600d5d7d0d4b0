# The install as its users meet it:
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... [-DCXX=...] -P run.cmake
# installs BUILD_DIR into a scratch prefix and moves the prefix elsewhere
# (every run-time path must be relative); checks the RUNPATHs; builds the
# plug-in of CONSUMER_DIR against the moved package; lists and renders
# with the installed ombrix-render, which must find the installed plug-in
# and its metadata by itself, and the new one through OMBRIX_PLUGIN_PATH.
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}${err}" PARENT_SCOPE)
endfunction()

function(expect text needle what)
  string(FIND "${text}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: '${needle}' not found in:\n${text}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(staged "${WORK_DIR}/staged")
set(prefix "${WORK_DIR}/moved prefix")  # a space, too
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${staged}")
file(RENAME "${staged}" "${prefix}")

foreach(f bin/ombrix-render bin/ombrix-merge bin/ombrix-farm lib/libombrix_render.so
          lib/ombrix_shaders.so lib/ombrix_shaders.mtd lib/ombrix_modules/ombrix_imageio.so
          include/ombrix_shaders/render_api.h include/ombrix_shaders/render_host.h
          lib/cmake/ombrix_shaders/ombrix_shadersConfig.cmake
          share/doc/ombrix_shaders/nodes/ombrix_uber.md)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# No run-time path may lead back into the build tree.
foreach(f bin/ombrix-render bin/ombrix-merge bin/ombrix-farm lib/libombrix_render.so
          lib/ombrix_shaders.so lib/ombrix_modules/ombrix_imageio.so)
  file(READ_ELF "${prefix}/${f}" RPATH rpath RUNPATH runpath)
  foreach(entry IN LISTS rpath runpath)
    string(REPLACE ":" ";" parts "${entry}")
    foreach(p IN LISTS parts)
      if(NOT p MATCHES "^\\$ORIGIN")
        message(FATAL_ERROR "${f} has the run-time path '${p}', not relative to \$ORIGIN")
      endif()
    endforeach()
  endforeach()
endforeach()

# The plug-in author's build, against the moved package.
set(consumer "${WORK_DIR}/consumer")
set(args -S "${CONSUMER_DIR}" -B "${consumer}" "-DCMAKE_PREFIX_PATH=${prefix}"
    -DCMAKE_BUILD_TYPE=Release)
if(CXX)
  list(APPEND args "-DCMAKE_CXX_COMPILER=${CXX}")
endif()
run(${CMAKE_COMMAND} ${args})
run(${CMAKE_COMMAND} --build "${consumer}")

set(render ${CMAKE_COMMAND} -E env --unset=OMBRIX_PLUGIN_PATH "${prefix}/bin/ombrix-render")
run(${render} --info ombrix_uber)
expect("${run_output}" "from ${prefix}/lib/ombrix_shaders.so" "the installed plug-in")
expect("${run_output}" "Colour of the diffuse lobe." "its installed metadata")
run(${render} --info options)
expect("${run_output}" "Image width in pixels" "the built-in types' metadata")

set(render ${CMAKE_COMMAND} -E env "OMBRIX_PLUGIN_PATH=${consumer}" "${prefix}/bin/ombrix-render")
run(${render} --info hello_flat)
expect("${run_output}" "A constant colour, scaled by gain." "the new plug-in's metadata")
expect("${run_output}" "min=0 softmax=2" "its declared and its file's metadata")

# Rendered through the image module (PPM is not one of the formats the
# renderer writes itself): every pixel is color * gain = 1 0 0.
run(${render} "${CONSUMER_DIR}/scene.ass" -o "${WORK_DIR}/hello.ppm")
file(READ "${WORK_DIR}/hello.ppm" pixels HEX)
string(LENGTH "${pixels}" n)
math(EXPR start "${n} - 16 * 6")
string(SUBSTRING "${pixels}" ${start} -1 body)
string(REPEAT "ff0000" 16 want)
if(NOT body STREQUAL want)
  message(FATAL_ERROR "hello.ppm holds ${body}, not 16 pixels of ff0000")
endif()
# The installed Python package finds the installed renderer and plug-in.
if(PYTHON AND EXISTS "${prefix}/lib/python/ombrix/__init__.py")
  run(${CMAKE_COMMAND} -E env "PYTHONPATH=${prefix}/lib/python" --unset=OMBRIX_PLUGIN_PATH
      "${PYTHON}" -c "import ombrix\nwith ombrix.Session() as s:\n    print(s.node_type('ombrix_uber').name, ombrix.default_plugin_dir())")
  expect("${run_output}" "ombrix_uber ${prefix}/lib" "the installed Python package")
endif()
message(STATUS "installed, moved, built a plug-in against the package and rendered with it")
