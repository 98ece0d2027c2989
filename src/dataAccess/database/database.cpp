#include "dataAccess/database/database.h"

namespace veltora::database {

void Init() {}
void Run() {}

}  // namespace veltora::database
