# A mended copy of libstdc++'s bits/atomic_wait.h for targets without a
# native wait (Windows among them), put ahead of the compiler's own.
#
# In libstdc++ 12 the fallback behind std::atomic::wait, std::counting_semaphore
# and std::stop_callback loses wake-ups (GCC bug 106183): a waiter compares the
# value and only then takes the pool's mutex to sleep, and a notifier bumps the
# value and signals the condition variable without that mutex, so a
# notification that falls between the two is never seen and the waiter sleeps
# for good. A stop_callback ending while its token is being stopped waits for
# the callback that way, so any wait of ours cancelled through a token could
# hang; under Wine one in a few hundred did.
#
# The mend is the one later libstdc++ releases made: the notifier signals under
# the mutex and the waiter compares again under it before it sleeps. The header
# is copied from the compiler at configure time and patched; a libstdc++ that
# no longer holds the faulty lines is used as it is.
function(ovrix_mend_atomic_wait)
  set(probe "${CMAKE_BINARY_DIR}/atomic_wait_probe.cpp")
  file(WRITE "${probe}" "#include <bits/atomic_wait.h>\n")
  execute_process(
    COMMAND "${CMAKE_CXX_COMPILER}" -std=c++20 -M "${probe}"
    OUTPUT_VARIABLE deps
    RESULT_VARIABLE status
    ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT deps MATCHES "([^ \t\r\n\\\\]*/bits/atomic_wait\\.h)")
    message(STATUS "libstdc++ atomic wait: header not found, left as it is")
    return()
  endif()
  set(original "${CMAKE_MATCH_1}")
  file(READ "${original}" text)

  set(lost_notify "\tif (__all)\n\t  _M_cv.notify_all();\n\telse\n\t  _M_cv.notify_one();")
  set(locked_notify "\tlock_guard<mutex> __l(_M_mtx);\n${lost_notify}")
  set(lost_wait "\t    lock_guard<mutex> __l(_M_mtx);\n\t    _M_cv.wait(_M_mtx);")
  set(checked_wait
      "\t    lock_guard<mutex> __l(_M_mtx);\n\t    __atomic_load(__addr, &__val, __ATOMIC_SEQ_CST);\n\t    if (__val == __old)\n\t      _M_cv.wait(_M_mtx);")
  string(FIND "${text}" "${lost_notify}" at_notify)
  string(FIND "${text}" "${lost_wait}" at_wait)
  if(at_notify EQUAL -1 OR at_wait EQUAL -1)
    message(STATUS "libstdc++ atomic wait: no faulty fallback in ${original}")
    return()
  endif()
  string(REPLACE "${lost_notify}" "${locked_notify}" text "${text}")
  string(REPLACE "${lost_wait}" "${checked_wait}" text "${text}")

  set(dir "${CMAKE_BINARY_DIR}/mended/include")
  # Written only when it changes, so that configuring again rebuilds nothing.
  file(WRITE "${dir}/bits/atomic_wait.h.new" "${text}")
  file(COPY_FILE "${dir}/bits/atomic_wait.h.new" "${dir}/bits/atomic_wait.h" ONLY_IF_DIFFERENT)
  file(REMOVE "${dir}/bits/atomic_wait.h.new")
  include_directories(BEFORE SYSTEM "${dir}")
  message(STATUS "libstdc++ atomic wait: mended copy of ${original}")
endfunction()
