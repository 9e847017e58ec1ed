#pragma once

#if defined(_WIN32)
#define OPC_CORE_API
#else
#define OPC_CORE_API __attribute__((visibility("default")))
#endif
