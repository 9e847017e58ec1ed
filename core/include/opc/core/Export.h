#pragma once

// The DLL exports what is marked (its own build defines OPC_CORE_BUILDING);
// a user imports it.
#if defined(_WIN32)
#if defined(OPC_CORE_BUILDING)
#define OPC_CORE_API __declspec(dllexport)
#else
#define OPC_CORE_API __declspec(dllimport)
#endif
#else
#define OPC_CORE_API __attribute__((visibility("default")))
#endif
