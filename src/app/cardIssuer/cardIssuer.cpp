#include "app/cardIssuer/cardIssuer.h"

namespace veltora::cardIssuer {

void Init() {}
void Run() {}

}  // namespace veltora::cardIssuer
