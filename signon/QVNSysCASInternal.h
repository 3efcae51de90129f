#pragma once
// Helpers the sign-on sources share; not part of the library's boundary.
#include <string>

// The header every CAS page request carries.
extern const char kQVNCASAccept[];
// What trace lines, dumps and cookie files show in place of a secret.
extern const char kQVNCASMask[];

// The folder named by YUX_KOZ_JSESSION_DIR, read once per process; null
// when unset.
const char* QVNCASJSessionDir();

// A form value percent-encoded: every byte but letters, digits and "-._~"
// becomes %XX, so that "&", "=" or "+" in a password cannot change the
// form. Plain values come out unchanged.
std::string QVNCASFormValue(const std::string& value);

// The body of a CAS login form.
std::string QVNCASLoginForm(const std::string& user, const std::string& password, const std::string& loginTicket);

// A cookie list ("a=1; b=2", or "Cookie: " lines, paths included or not)
// with values replaced by the mask: every value, or, given a name, only the
// values of cookies of that name.
std::string QVNCASMaskCookies(const std::string& cookies, const char* onlyName = nullptr);
// One "Set-Cookie" value (name=value; attributes) with its value masked.
std::string QVNCASMaskSetCookie(const std::string& line);
// A URL with the value of every "ticket" query parameter masked.
std::string QVNCASMaskTicket(const std::string& url);

// True when url lies under prefix: the same text up to the end of prefix,
// then the end of url or one of "/?#&" (any character when prefix itself
// ends with "/" or "?"). "https://svc.example" does not cover
// "https://svc.example.evil".
bool QVNCASUrlUnder(const std::string& url, const std::string& prefix);

// True when url has the scheme, host and port of base (compared without
// case for scheme and host, default ports filled in) and a path that lies
// under base's path.
bool QVNCASSameServerUnder(const std::string& url, const std::string& base);
