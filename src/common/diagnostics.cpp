/*
 * Defines the diagnostics logging category, silent below info level until a filter rule enables
 * its debug lines.
 */
#include "common/diagnostics.h"

#include <QString>

Q_LOGGING_CATEGORY(farmDiagnostics, "brenvik.diagnostics", QtInfoMsg)

void showFarmDiagnostics()
{
    QLoggingCategory::setFilterRules(QString::fromLatin1(farmDiagnostics().categoryName())
                                     + QLatin1String(".debug=true"));
}
