// Where the built program is, for the suite that checks it from outside.
#pragma once

#include <windows.h>

#include <string>

#include "conversion/process_win32.hpp"

namespace corvessa::test {

// corvessa.exe as the test script names it (CORVESSA_EXE); empty when unset.
inline std::wstring program_path() {
    return win32::environment_variable(L"CORVESSA_EXE").value_or(L"");
}

}  // namespace corvessa::test
