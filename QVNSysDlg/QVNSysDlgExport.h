#pragma once
// Symbol visibility of QVNSysDlg: everything is hidden unless marked.
#define QVNSYSDLG_API __attribute__((visibility("default")))
