#pragma once

namespace veltora::language {}
