# Writes a manual page for gpu-corvel-bench from its --version and --help text.
#   cmake -DPROGRAM=<harness> -DOUT=<file.1> -DCORPUS_DIR=<installed corpus> -P manpage.cmake
execute_process(COMMAND ${PROGRAM} --version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --version failed: ${status}")
endif()
execute_process(COMMAND ${PROGRAM} --help ERROR_VARIABLE usage RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed: ${status}")
endif()
# troff reads a leading dot or apostrophe as a request and a backslash as an escape.
string(REPLACE "\\" "\\e" usage "${usage}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" usage "${usage}")
string(REGEX REPLACE "^gpu-corvel-bench " "" version_number "${version}")
file(WRITE ${OUT} ".TH GPU-CORVEL-BENCH 1 \"\" \"${version}\" \"User Commands\"
.SH NAME
gpu-corvel-bench \\- benchmark harness for LLM inference engines
.SH SYNOPSIS
.nf
${usage}.fi
.SH DESCRIPTION
Runs the benchmark described by a JSON job file against an OpenAI-compatible
streaming completion server and writes progress and the result to standard
output as JSON lines.
.B gpu-corvel-sim
is a simulated engine to try it against.
.SH FILES
.TP
.I ${CORPUS_DIR}
The bundled prompt corpus, searched after
.BR --corpus-dir ,
the job's corpusDir, BENCH_CORPUS_DIR and the current directory.
.SH SEE ALSO
The README in the package's documentation folder describes the job file, the
output lines and every option.
")
