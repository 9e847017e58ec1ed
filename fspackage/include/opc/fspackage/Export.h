#pragma once

#if defined(_WIN32)
#define OPC_FSPACKAGE_API
#else
#define OPC_FSPACKAGE_API __attribute__((visibility("default")))
#endif
