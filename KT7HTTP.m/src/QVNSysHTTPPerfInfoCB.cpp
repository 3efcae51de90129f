/*
 * Gives the class its defaulted destructor, defined out of line here.
 */
#include "QVNSysHTTPPerfInfoCB.h"

QVNSysHTTPPerfInfoCB::~QVNSysHTTPPerfInfoCB() = default;
