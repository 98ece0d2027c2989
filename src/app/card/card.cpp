#include "app/card/card.h"

namespace veltora::card {

void Init() {}
void Run() {}

}  // namespace veltora::card
