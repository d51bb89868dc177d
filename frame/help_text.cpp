// The texts of the help window. Line ends are not part of the entries; trailing
// spaces and inner double quotes are.
#include <iterator>

#include "frame/frame.h"

namespace forest {

namespace {

// Lines shown by every program: the frame's buttons.
const char* const FRAME_LINES[] = {
    "V levé části je plocha pro zobrazení mezivýsledků.",
    "",
    "Tlačítko \"Konec\" ukončí aplikaci.",
    "Tlačítko \"Nápověda\" spouští tuto nápovědu :-)",
    "",
    "Tlačítko \"Nahrát data\" spouští dialog pro výběr ",
    "datového souboru s rastrem výšek.",
    "Napřed je nutné v polích pod tlačítkem nastavit ",
    "rozměry obrazu. Pokud čísla neznáme, ",
    "pravděpodobně je vyčteme z hlavičkového ",
    "souboru.",
    "",
    "Zda byla data korektně nahrána, můžeme ověřit ",
    "jejich zobrazením pomocí tlačítka \"Zobrazit\" se ",
    "zaškrtnutou volbou \"zdrojová data\".",
    "",
    "Tlačítko \"Filtrovat\" provede low-pass zhlazení ",
    "vstupního obrazu s cílem odstranění šumu a ",
    "nežádoucích podrobností.",
    "Na výběr je 5 variant jádra filtru: gaussovské jádro ",
    "3x3 se sigma = 1 a 7x7 se sigma = 2, dále ",
    "mediánový filtr 3x3, 5x5 a 7x7.",
    "Výsledek filtrování lze zkontrolovat po zobrazení se ",
    "zaškrtnutou volbou \"filtrovaná data\".",
};

// treespot and crownflood go on with the detection buttons.
const char* const DETECTION_LINES[] = {
    "Tlačítko \"Filtrovat\" také promazává vnitřní struktury ",
    "včetně seznamu maxim. Takže jím lze započít ",
    "novou detekci s novými parametry.",
    "",
    "Tlačítko \"Maxima 3x3\" vyhledá potenciální pozice ",
    "stromů jako lokální maxima vyšší než okolí 3x3.",
    "Tato maxima jsou oříznuta minimální výškou ",
    "zadanou pod tlačítkem.",
    "",
    "Tlačítko \"Čistka maxim\" vybírá z maxim blízko u ",
    "sebe to vyšší.",
    "Očekávaný průměr koruny, který určí, co je blízko, ",
    "počítáme jako vážený průměr tří odhadů, jejichž ",
    "váhy je možné nastavit.",
    "",
    "Před exportem pozice detekovaných stromů do ",
    "textového souboru je nutné vypočítat jejich ",
    "skutečné souřadnice v globálním souřadném ",
    "systému (ne pouze v obraze). K tomu je třeba ",
    "nastavit souřadnice levého horního rohu obrazu. ",
    "Pokud čísla neznáme, pravděpodobně je můžeme ",
    "vyčíst z hlavičkového souboru.",
    "",
    "Tlačítko \"Dávkové zpracování\" vede k otevření ",
    "řídícího textového souboru, který obsahuje ",
    "parametry pro analáýzu více souborů, případně ",
    "analýzu citlivosti postupnou změnou jednotlivých ",
    "prahů a vah.",
};

// crowngrow goes on with region growing.
const char* const GROWTH_LINES[] = {
    "",
    "Lokální maxima, která jsou startovními body do ",
    "procesu zaplavování, je třeba načíst z textového ",
    "souboru, který je výstupem detekční aplikace.",
    "(Tento modulární přístup byl zvolen z důvodu ",
    "přehlednosti jednotlivých aplikací.)",
    "",
    "Tlačítko \"Region growing\" spouští růstový",
    "algoritmus, jehož kompletní nastavení zahrnuje 11 ",
    "parametrů.",
    "Růst korun je korigován pomocí umělé veličiny, ",
    "energie. V každém kroku je zvolen růst, který ",
    "minimalizuje tuto energii.",
    "K zastavení růstu slouží dvě stopovací podmínky. ",
    "První je maximální limit energie (defaultní hodnota ",
    "22) - přesněji řečeno je maximální energie stromu ",
    "defaultně rovna 22 krát výška startovního maxima. ",
    "Druhá je maximální relativní nárůst energie ",
    "(defaultně 0,15 - tedy 15 procent).",
    "Samotná energetická bilance koruny je váženým ",
    "součtem tří složek, vlivu výšky, vlivu tvaru a vlivu ",
    "okolí.",
    "Je možné nastavit minimální výšku okrajů koruny ",
    "(defaultně 4 m) a váhu výškové složky jako takové ",
    "(defaultně 5,5).",
    "Tvarové veličiny jsou délka hranice, kulatost a ",
    "excentricita koruna. Je možné nastavit jejich váhy ",
    "(defaultně 3 - 4 - 1).",
    "Je možné nastavit váhu vlivu okolních korun ",
    "(defaultně 1). Do vlivu okolí započítáváme pixely ve ",
    "vzdálenosti 3, 2 a 1 od zpracovávaného, jejich vliv ",
    "nastavujeme (defaultně 1 - 3 - 9).",
    "",
    "Pro export výsledků do georeferencovaného ",
    "souboru je třeba zadat velikosti pixelu a souřadnice ",
    "levého horního rohu vstupního obrazu.",
    "Pokud čísla neznáme, pravděpodobně je můžeme ",
    "vyčíst z hlavičkového souboru.",
    "",
    "Tlačítko \"Dávkové zpracování\" vede k otevření ",
    "řídícího textového souboru, který obsahuje ",
    "parametry pro analýzu více souborů, případně ",
    "analýzu citlivosti postupnou změnou jednotlivých ",
    "prahů a vah.",
};

std::vector<std::string> joined(const char* const* first, const char* const* last)
{
    std::vector<std::string> lines(std::begin(FRAME_LINES), std::end(FRAME_LINES));
    lines.insert(lines.end(), first, last);
    return lines;
}

}  // namespace

const std::vector<std::string>& helpText(Program program)
{
    static const std::vector<std::string> detection = joined(std::begin(DETECTION_LINES), std::end(DETECTION_LINES));
    static const std::vector<std::string> growth = joined(std::begin(GROWTH_LINES), std::end(GROWTH_LINES));
    return program == Program::Crowngrow ? growth : detection;
}

}  // namespace forest
