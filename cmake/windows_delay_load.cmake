# Windows looks for a DLL that is not one of its KnownDLLs in the program's own folder first. A
# program that imports such a DLL directly would load a planted copy beside it before main runs,
# and before HardenProcess has limited the search to System32. The system libraries below are not
# KnownDLLs: they are linked through delay-import libraries instead, made here from mingw-w64's
# import libraries, so that each is loaded at its first call, from System32 alone. GNU ld's
# --dependent-load-flag would set the same rule in the image, but Debian 12's binutils (2.40)
# does not have it.
#
# brivane_delay_load(<library>...): every later link of -l<library> in the build takes the
# delay-import library, found first on the library path.
function(brivane_delay_load)
  find_program(BRIVANE_MINGW_NM NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-nm REQUIRED)
  find_program(BRIVANE_MINGW_DLLTOOL NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-dlltool REQUIRED)
  set(dir ${CMAKE_BINARY_DIR}/delay-load)
  file(MAKE_DIRECTORY ${dir})
  foreach(library IN LISTS ARGN)
    find_file(import_library_${library} lib${library}.a PATHS /usr/${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32/lib
              NO_DEFAULT_PATH REQUIRED)
    set(import_library ${import_library_${library}})
    # Every function the import library names, as a module definition for dlltool.
    execute_process(COMMAND ${BRIVANE_MINGW_NM} ${import_library} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "I __imp_[A-Za-z0-9_@?$]+" imports "${symbols}")
    list(TRANSFORM imports REPLACE "^I __imp_" "")
    list(REMOVE_DUPLICATES imports)
    list(SORT imports)
    list(JOIN imports "\n" exports)
    file(WRITE ${dir}/${library}.def "LIBRARY ${library}.dll\nEXPORTS\n${exports}\n")
    execute_process(COMMAND ${BRIVANE_MINGW_DLLTOOL} --input-def ${dir}/${library}.def --dllname ${library}.dll
                            --output-delaylib ${dir}/lib${library}.a COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  # Before the toolchain's own library folder, which the linker searches last.
  add_link_options(-L${dir})
endfunction()
