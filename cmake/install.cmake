# What `cmake --install` puts where, and the Debian package CPack builds from it:
# the harness, the simulated engine and the report program in bin, the bundled corpus in the shared
# data folder (the harness searches it last), a manual page made from the
# harness's own --help and --version text, and the README.
set(CORVEL_INSTALL_CORPUS_DIR ${CMAKE_INSTALL_DATADIR}/gpu-corvel-bench/prompt-corpus/bench-v2)

foreach(program gpu-corvel-bench gpu-corvel-sim gpu-corvel-report)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/prompt-corpus/bench-v2/ DESTINATION ${CORVEL_INSTALL_CORPUS_DIR}
        FILES_MATCHING PATTERN "*.jsonl")
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/gpu-corvel-bench)

# The manual page quotes the program itself, so it never disagrees with --help.
if(TARGET gpu-corvel-bench AND NOT CMAKE_CROSSCOMPILING)
  set(man_page ${CMAKE_BINARY_DIR}/gpu-corvel-bench.1)
  add_custom_command(OUTPUT ${man_page}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:gpu-corvel-bench> -DOUT=${man_page}
            -DCORPUS_DIR=${CMAKE_INSTALL_FULL_DATADIR}/gpu-corvel-bench/prompt-corpus/bench-v2
            -P ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
    DEPENDS gpu-corvel-bench ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
    COMMENT "Writing the gpu-corvel-bench manual page")
  add_custom_target(corvel_manpage ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gpu-corvel-bench)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Benchmark harness for LLM inference engines, with a simulated engine")
set(CPACK_PACKAGE_CONTACT "gpu-corvel-bench maintainers <gpu-corvel-bench@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # gpu-corvel-bench_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)  # the debug info stays in the build folder
# Depends is read from the programs' shared libraries (libssl3, zlib1g, libsimdjson, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
