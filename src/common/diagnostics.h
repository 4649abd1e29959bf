#ifndef DIAGNOSTICS_H
#define DIAGNOSTICS_H

#include <QLoggingCategory>

// The lines that trace what the program does, for whoever looks into a fault:
// off unless asked for, since a farm running for days would otherwise fill
// its log with them. QT_LOGGING_RULES="brenvik.diagnostics.debug=true" turns
// them on as well.
Q_DECLARE_LOGGING_CATEGORY(farmDiagnostics)

// Turns the diagnostic lines on, as --verbose asks. QT_LOGGING_RULES still
// has the last word.
void showFarmDiagnostics();

#endif // DIAGNOSTICS_H
