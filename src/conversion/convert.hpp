// The conversion command: convert_file, with its records and the format keys
// and argument list it is built on.
#pragma once

#include "conversion/convert_records.hpp"
#include "conversion/pandoc/pandoc_args.hpp"

namespace corvessa {

// Never throws for a failed conversion: every failure is a result with
// success false and a message.
ConvertResult convert_file(ConvertRequest request, const ConvertContext& context = {});

}  // namespace corvessa
