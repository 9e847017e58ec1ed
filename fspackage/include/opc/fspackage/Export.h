#pragma once

// As OPC_CORE_API, for the package's DLL (built with OPC_FSPACKAGE_BUILDING).
#if defined(_WIN32)
#if defined(OPC_FSPACKAGE_BUILDING)
#define OPC_FSPACKAGE_API __declspec(dllexport)
#else
#define OPC_FSPACKAGE_API __declspec(dllimport)
#endif
#else
#define OPC_FSPACKAGE_API __attribute__((visibility("default")))
#endif
