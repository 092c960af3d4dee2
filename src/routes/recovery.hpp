// The fault recovery's pieces: telling a broken client connection from other faults and
// the red report on standard error.
#pragma once

#include <exception>
#include <string>

namespace routes {

// Whether the fault is a connection the peer has closed (broken pipe, reset).
bool IsBrokenConnection(std::exception_ptr fault);

// "type: what" of the fault.
std::string DescribeFault(std::exception_ptr fault);

// Writes the report: local time, the fault and, unless the connection broke, the stack
// of the recovering task. No request headers appear in it.
void ReportFault(std::exception_ptr fault, bool broken_connection);

}  // namespace routes
