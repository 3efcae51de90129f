#pragma once
// Symbol visibility of ZEPBwk: everything is hidden unless marked.
#define ZEPBWK_API __attribute__((visibility("default")))
