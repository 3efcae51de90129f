/*
 * Gives the two optional callbacks their defaults: false for status, E_NOTIMPL for progress.
 */
#include "ZEPHttpAsyncObject.h"

ZEPHttpAsyncObject::~ZEPHttpAsyncObject() = default;

bool ZEPHttpAsyncObject::StatusCallBack(int, void*) { return false; }

HRESULT ZEPHttpAsyncObject::ProgressCallBack(int, void*) { return E_NOTIMPL; }
