# cmake -DMANIFEST=... -DCXX=... -DSTD=... -DWORK=... -P check_headers.cmake
# Reads what tests/headers/CMakeLists.txt gathered about the targets and
# compiles small probes against each library's usage requirements.
cmake_minimum_required(VERSION 3.25)
include(${MANIFEST})
set(failures ${offences})
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# Headers of a folder that no library of that folder lists as public.
foreach(t ${libs})
  string(MAKE_C_IDENTIFIER "${${t}_dir}" folder)
  list(APPEND listed_${folder} ${${t}_public})
endforeach()

foreach(t ${libs})
  set(flags ${STD})
  foreach(i ${${t}_inc})
    list(APPEND flags -I${i})
  endforeach()
  foreach(d ${${t}_def})
    list(APPEND flags -D${d})
  endforeach()
  list(APPEND flags ${${t}_opt})

  # Its public headers, all together, compile from outside its folder.
  set(probe ${WORK}/${t}_public.cpp)
  file(WRITE ${probe} "")
  foreach(h ${${t}_public})
    file(APPEND ${probe} "#include \"${h}\"\n")
  endforeach()
  execute_process(COMMAND ${CXX} ${flags} -fsyntax-only ${probe}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${t}: its public headers do not compile for its users:\n${out}")
  endif()

  # Every other header of its folder stays out of reach.
  file(GLOB headers RELATIVE ${${t}_dir} ${${t}_dir}/*.h)
  string(MAKE_C_IDENTIFIER "${${t}_dir}" folder)
  foreach(h ${headers})
    if(h IN_LIST listed_${folder})
      continue()
    endif()
    set(probe ${WORK}/${t}_${h}.cpp)
    file(WRITE ${probe} "#include \"${h}\"\n")
    execute_process(COMMAND ${CXX} ${flags} -E ${probe}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE out)
    if(rc EQUAL 0)
      list(APPEND failures "${t}: its users can include its private header ${h}")
    elseif(NOT out MATCHES "${h}[:']* (No such file or directory|file not found)")
      list(APPEND failures "${t}: probe for ${h} failed for another reason:\n${out}")
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH libs n)
message(STATUS "${n} libraries hand out only their public headers")
