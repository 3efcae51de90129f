// The tools callers use on CAS answers.
#include "QVNSysCASTools.h"

#include <cstdlib>

#include "ZEPHttpClient.h"

namespace {
// The identity service names itself in every answer it sends; the name is
// asked for with its colon, as a custom header query.
const char kIamVersionHeader[] = "X-QV-IAM-VERSION:";
const unsigned kCustomQuery = 65535;
}  // namespace

bool IsRedirectedForLogin(ZEPHttpClient& client) {
  char* value = nullptr;
  LONGLONG length = 0;
  int hr = client.GetResponseHeaders(&value, &length, nullptr, kCustomQuery, kIamVersionHeader);
  bool found = hr >= 0 || value != nullptr;
  free(value);
  return found;
}
