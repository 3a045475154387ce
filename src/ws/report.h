#pragma once
// The bridge's lines on standard error.
//
// Thread safety: free functions; callable from any thread.

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace jorv::ws {

// A system error in the program's usual form, "Address already in use (os error 98)".
std::string system_error_text(const boost::system::error_code& ec);

// Writes "jorv::ws: <message>" as one line, in one write, so that reports of two connections
// never interleave.
void report(std::string_view message);

}  // namespace jorv::ws
