#pragma once
// Symbol visibility of the platform layer: everything is hidden unless marked.
#define KT7PLATFORM_API __attribute__((visibility("default")))
