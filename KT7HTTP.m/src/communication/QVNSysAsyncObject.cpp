/*
 * Defines the callback object's destructor out of line, with default behaviour.
 */
#include "QVNSysAsyncObject.h"

QVNSysAsyncObject::~QVNSysAsyncObject() = default;
