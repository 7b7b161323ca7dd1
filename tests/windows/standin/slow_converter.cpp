// Stands in for a converter that takes long: creates the file named by
// CORVESSA_STANDIN_CONVERTER_STARTED, then sleeps for a minute unless it is
// ended first (as a stopped conversion ends it).
#include <windows.h>

int wmain() {
    wchar_t path[MAX_PATH * 2];
    const DWORD length = GetEnvironmentVariableW(L"CORVESSA_STANDIN_CONVERTER_STARTED", path, MAX_PATH * 2);
    if (length > 0 && length < MAX_PATH * 2) {
        HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    Sleep(60000);
    return 0;
}
