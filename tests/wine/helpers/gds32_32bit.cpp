// Stands for a 32-bit client library: only its bitness matters.
extern "C" __declspec(dllexport) int isc_attach_database() { return 1; }
