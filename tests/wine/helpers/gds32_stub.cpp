// Stands for a client library of the other build's bitness: only its
// bitness matters.
extern "C" __declspec(dllexport) int isc_attach_database() { return 1; }
