// The runtime's pool, on which connections resolve host names: the program frame builds
// the worker pool and hands its executor over once at start.
#pragma once

#include <asio/any_io_executor.hpp>

namespace ldapv3 {

void set_runtime(asio::any_io_executor executor);

// The executor set by set_runtime; an internal failure when none was set.
asio::any_io_executor runtime();

}  // namespace ldapv3
