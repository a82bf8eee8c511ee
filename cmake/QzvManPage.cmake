# qzv.1 from qzv's own help text: 'qzv --help' and 'qzv COMMAND --help' for every command it lists.
#   cmake -DQZV=<qzv> -DOUT=<qzv.1> -DVERSION=<version> -P QzvManPage.cmake
function(help out)
  execute_process(COMMAND ${QZV} ${ARGN} --help RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "qzv ${ARGN} --help failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Help text as a preformatted block: backslashes escaped, no line taken for a request.
function(preformatted out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

help(main)
string(REGEX MATCH "^[^\n]*" title "${main}")
string(REGEX REPLACE "^qzv: " "" title "${title}")
string(REGEX MATCH "\nSubcommands:\n.*" list "${main}")
string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" names "${list}")

preformatted(body "${main}")
set(page ".TH QZV 1 \"\" \"qzv ${VERSION}\" \"User Commands\"\n.SH NAME\nqzv \\- ${title}\n")
string(APPEND page ".SH SYNOPSIS\n.B qzv\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]\n")
string(APPEND page ".SH DESCRIPTION\n${body}.SH COMMANDS\n")
set(examples "")
foreach(name ${names})
  string(STRIP "${name}" name)
  help(text ${name})
  # The command's examples (the lines "  qzv ..." of its help) are gathered for EXAMPLES as well.
  string(REGEX MATCHALL "\n  qzv [^\n]*" lines "${text}")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    string(APPEND examples "${line}\n")
  endforeach()
  preformatted(text "${text}")
  string(APPEND page ".SS ${name}\n${text}")
endforeach()
string(APPEND page ".SH EXIT STATUS\n"
  ".TP\n.B 0\nsuccess; for \\fBcheck\\fR, the file is intact\n"
  ".TP\n.B 1\na failure: the plug-in cannot be loaded or answers an error, an input cannot be read, an output "
  "cannot be written or is one of the inputs, a time past the end of the stream, or memory runs out; the "
  "unfinished output is removed\n"
  ".TP\n.B 2\na usage error: an unknown command or option, a missing argument, a value out of range or of the "
  "wrong form (\\fB--fps 0\\fR, \\fB--start 1:x\\fR), options that do not go together\n"
  ".TP\n.B 3\n\\fBcheck\\fR: the file needs \\fBqzv repair\\fR (its frame table is missing or disagrees with its "
  "frames, or its header records are unfinished)\n"
  ".TP\n.B 130\nstopped by Ctrl-C; the unfinished output is removed\n")
preformatted(examples "${examples}")
string(APPEND page ".SH EXAMPLES\n${examples}")
string(APPEND page ".SH SEE ALSO\nThe project's docs/tool.md describes every command with its output.\n")
file(WRITE ${OUT} "${page}")
