// Which SHA-256 code the run-time uses (for the tests: both must give the same digests).
#pragma once

namespace platform_detail {

// Off: the plain code even where the processor has SHA instructions; on: the
// instructions where the processor has them (the default).
void UseShaInstructions(bool use);

}  // namespace platform_detail
