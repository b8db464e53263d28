# Every target of the project compiles with the same strict warnings.
add_library(varnex_options INTERFACE)
target_compile_options(varnex_options INTERFACE -Wall -Wextra -Wpedantic -Werror)
target_compile_definitions(varnex_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  SPDLOG_FMT_EXTERNAL)
if(VARNEX_SANITIZE)
  # Every UBSan check but the dynamic type check: the shared_ptr release code
  # instantiated here is also run by JavaScriptCore (built without RTTI) on its
  # own objects, where the check reads a type it cannot know and ends the window
  # program with a false report after some seconds.
  target_compile_options(varnex_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  target_link_options(varnex_options INTERFACE -fsanitize=address,undefined)
endif()
if(VARNEX_TSAN)
  if(VARNEX_SANITIZE)
    message(FATAL_ERROR "VARNEX_TSAN and VARNEX_SANITIZE cannot be combined")
  endif()
  # -O1 keeps the instrumented tests quick enough for CI. ThreadSanitizer does
  # not model fences: Asio's handler fence goes (the scheduler's own locks order
  # a handler's effects already), and GCC's note about the fences left in Asio's
  # reference counts is not an error. At -O1 GCC 12 also mistakes Asio's
  # coroutine frame allocator for a mismatched new/delete pair.
  target_compile_options(varnex_options INTERFACE
    -fsanitize=thread -O1 -fno-omit-frame-pointer -Wno-tsan -Wno-mismatched-new-delete)
  target_compile_definitions(varnex_options INTERFACE BOOST_ASIO_DISABLE_FENCED_BLOCK)
  target_link_options(varnex_options INTERFACE -fsanitize=thread)
endif()
