// The program's icon in every size the artwork has: the sheet, its lists and
// every message box show it.
#pragma once

#include <QIcon>

namespace wizard {

QIcon ProgramIcon();

}  // namespace wizard
