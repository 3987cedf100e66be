# Sanitizer builds (`make asan`, `make tsan`; docs/SANITIZERS.md):
#   -DZV_SANITIZE=address  AddressSanitizer + UndefinedBehaviorSanitizer, every finding fatal
#   -DZV_SANITIZE=thread   ThreadSanitizer
# Every target, tests and the program included, is built with the same checks. -O1 keeps
# stack traces readable and the build quick; -g1 gives file and line in reports.
if(ZV_FUZZ)
  message(FATAL_ERROR "ZV_SANITIZE and ZV_FUZZ are separate builds")
endif()
if(ZV_SANITIZE STREQUAL "address")
  set(zv_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit the indirect-call check of -fsanitize=function for coroutine frames
    # ("Cannot represent a difference across sections"); every other check stays on.
    list(APPEND zv_sanitize_flags -fno-sanitize=function)
  endif()
elseif(ZV_SANITIZE STREQUAL "thread")
  set(zv_sanitize_flags -fsanitize=thread)
  # Asio's own reference counts (the any_io_executor's shared target among them) drop with a
  # release decrement and a standalone acquire fence, which ThreadSanitizer does not model: it
  # would report every last owner's delete as a race. Without std::atomic Asio counts with
  # Boost's atomic_count, whose decrement is acquire-release, which it does model.
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
else()
  message(FATAL_ERROR "ZV_SANITIZE must be 'address' or 'thread', not '${ZV_SANITIZE}'")
endif()
add_compile_options(${zv_sanitize_flags} -fno-omit-frame-pointer -O1 -g1)
add_link_options(${zv_sanitize_flags})
