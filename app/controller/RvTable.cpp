// The translation table: one row per English text the app, the panel and the online client
// show, with its German, French, Spanish and Hindi forms. Keys are unique; placeholders
// (%@, %d, %s, %.1f) appear in every column in the order their values are filled in.
#include "RvT.h"

namespace rvi18n {

const Row kRows[] = {
    {"You", "Du", "Vous", "Tú", "आप"},
    {"Listener", "Zuhörer", "Auditeur", "Oyente", "श्रोता"},
    {"Language", "Sprache", "Langue", "Idioma", "भाषा"},
    {"Live · %d listener", "Live · %d Zuhörer", "En direct · %d auditeur", "En directo · %d oyente", "लाइव · %d श्रोता"},
    {"Live · %d listeners", "Live · %d Zuhörer", "En direct · %d auditeurs", "En directo · %d oyentes", "लाइव · %d श्रोता"},
    {"Outputs %d–%d", "Ausgänge %d–%d", "Sorties %d–%d", "Salidas %d–%d", "आउटपुट %d–%d"},
    {"Sent file: %@", "Datei gesendet: %@", "Fichier envoyé : %@", "Archivo enviado: %@", "फ़ाइल भेजी: %@"},
};
const std::size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

}  // namespace rvi18n
