# One interface target carries the warning flags, the Qt string-safety defines and the
# sanitizer options; every target of the project links it.
add_library(sornex_warnings INTERFACE)
target_compile_options(sornex_warnings INTERFACE
  -Wall -Wextra -pedantic -Wnon-virtual-dtor -Wold-style-cast)
if(SORNEX_WERROR)
  target_compile_options(sornex_warnings INTERFACE -Werror)
endif()
target_compile_definitions(sornex_warnings INTERFACE QT_DISABLE_DEPRECATED_BEFORE=0x050F00)

# Qt string safety for the program's own code; test programs, which are full of literal
# expectations, do without it.
add_library(sornex_qtstrict INTERFACE)
target_compile_definitions(sornex_qtstrict INTERFACE
  QT_NO_CAST_FROM_ASCII QT_USE_QSTRINGBUILDER QT_STRICT_ITERATORS)

if(WITH_ASAN AND WITH_TSAN)
  message(FATAL_ERROR "WITH_ASAN and WITH_TSAN exclude each other")
endif()
if(WITH_ASAN)
  target_compile_options(sornex_warnings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined)
  target_link_options(sornex_warnings INTERFACE -fsanitize=address,undefined)
endif()
if(WITH_TSAN)
  target_compile_options(sornex_warnings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(sornex_warnings INTERFACE -fsanitize=thread)
endif()
