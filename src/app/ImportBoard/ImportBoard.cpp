#include "app/ImportBoard/ImportBoard.h"

namespace veltora::ImportBoard {

void Init() {}
void Run() {}

}  // namespace veltora::ImportBoard
