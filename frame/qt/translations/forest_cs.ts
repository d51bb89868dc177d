<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="cs_CZ">
<context>
    <name>QAbstractFileIconProvider</name>
    <message>
        <source>Folder</source>
        <comment>All other platforms</comment>
        <translation>Složka</translation>
    </message>
    <message>
        <source>Drive</source>
        <translation>Jednotka</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>Neznámý</translation>
    </message>
</context>
<context>
    <name>forest</name>
    <message>
        <source>%1 is expected</source>
        <translation>chybí %1</translation>
    </message>
    <message>
        <source>filter kernel index</source>
        <translation>číslo jádra filtru</translation>
    </message>
    <message>
        <source>the filter kernel index must be -1 to 4</source>
        <translation>číslo jádra filtru musí být -1 až 4</translation>
    </message>
    <message>
        <source>the name of a raster file</source>
        <translation>název souboru rastru</translation>
    </message>
    <message>
        <source>raster width</source>
        <translation>šířka rastru</translation>
    </message>
    <message>
        <source>raster height</source>
        <translation>výška rastru</translation>
    </message>
    <message>
        <source>The pixel size must be greater than 0 for the cleanup of the maxima (it is %1).</source>
        <translation>Pro čistku maxim musí být velikost pixelu větší než 0 (je %1).</translation>
    </message>
    <message>
        <source>The cleanup needs a filtered raster of %1 x %2 cells.</source>
        <translation>Čistka potřebuje filtrovaný rastr o %1 x %2 buňkách.</translation>
    </message>
    <message>
        <source>The maximum at column %1, row %2 lies outside the raster of %3 x %4 cells.</source>
        <translation>Maximum ve sloupci %1, řádku %2 leží mimo rastr o %3 x %4 buňkách.</translation>
    </message>
    <message>
        <source>unknown or incomplete argument: %1</source>
        <translation>neznámý nebo neúplný argument: %1</translation>
    </message>
    <message>
        <source>--picture needs --batch</source>
        <translation>--picture vyžaduje --batch</translation>
    </message>
    <message>
        <source>Usage:
  %1                         open the window
  %1 --batch FILE            run the batch control file FILE without a window
  %1 --batch FILE --picture OUT.png
                                   also write the raster view at the end of the batch
  %1 --help                  show this text
A batch prints &quot;Hotovo!&quot; and exits with 0 when it is done; on a failure it prints
the message (file, line and text) on stderr and exits with 1.
</source>
        <translation>Použití:
  %1                         otevře okno
  %1 --batch SOUBOR          provede dávku z řídicího souboru SOUBOR bez okna
  %1 --batch SOUBOR --picture VYSTUP.png
                                   na konci dávky navíc uloží obraz zobrazení
  %1 --help                  vypíše tento text
Dávka po dokončení vypíše &quot;Hotovo!&quot; a skončí s kódem 0; při chybě vypíše
zprávu (soubor, řádek a text) na standardní chybový výstup a skončí s kódem 1.
</translation>
    </message>
    <message>
        <source>The filtered raster holds a value that is not a number at column %1, row %2; the maxima cannot be compared with it.</source>
        <translation>Filtrovaný rastr obsahuje ve sloupci %1, řádku %2 hodnotu, která není číslo; maxima s ní nelze porovnat.</translation>
    </message>
    <message>
        <source>the chosen raster has %1 cells, not %2 x %3; load and filter the raster first</source>
        <translation>zvolený rastr má %1 buněk, ne %2 x %3; nejprve rastr nahrajte a filtrujte</translation>
    </message>
    <message>
        <source>unknown filter kernel %1</source>
        <translation>neznámé jádro filtru %1</translation>
    </message>
    <message>
        <source>invalid floating-point operation in the Gaussian filter: infinite heights of both signs meet at cell (%1, %2)</source>
        <translation>neplatná operace s reálnými čísly v gaussovském filtru: v buňce (%1, %2) se setkávají nekonečné výšky obou znamének</translation>
    </message>
    <message>
        <source>the source raster has %1 cells, not %2 x %3</source>
        <translation>zdrojový rastr má %1 buněk, ne %2 x %3</translation>
    </message>
    <message>
        <source>Watershed: the raster size %1 x %2 is not valid</source>
        <translation>Watershed: velikost rastru %1 x %2 není platná</translation>
    </message>
    <message>
        <source>Watershed: the filtered raster holds %1 cells, not %2 x %3; filter the loaded raster first</source>
        <translation>Watershed: filtrovaný rastr má %1 buněk, ne %2 x %3; nejprve nahraný rastr filtrujte</translation>
    </message>
    <message>
        <source>Watershed: %1 tree tops do not fit the labels from %2</source>
        <translation>Watershed: %1 vrcholů stromů se nevejde do značek od %2</translation>
    </message>
    <message>
        <source>Watershed: tree top %1 at (%2, %3) lies outside the raster of %4 x %5</source>
        <translation>Watershed: vrchol stromu %1 na (%2, %3) leží mimo rastr %4 x %5</translation>
    </message>
    <message>
        <source>Watershed: tree top %1 has a filtered height that is not a number</source>
        <translation>Watershed: vrchol stromu %1 má filtrovanou výšku, která není číslo</translation>
    </message>
    <message>
        <source>Watershed: the tree tops are not ordered by filtered height, highest first (top %1)</source>
        <translation>Watershed: vrcholy stromů nejsou seřazeny podle filtrované výšky od nejvyššího (vrchol %1)</translation>
    </message>
    <message>
        <source>Watershed: %1 tree tops are too many</source>
        <translation>Watershed: %1 vrcholů stromů je příliš mnoho</translation>
    </message>
    <message>
        <source>%1: analysis %2 of %3 (raster %4 of %5)</source>
        <translation>%1: analýza %2 z %3 (rastr %4 z %5)</translation>
    </message>
    <message>
        <source>cannot create the file (%1)</source>
        <translation>soubor nelze vytvořit (%1)</translation>
    </message>
    <message>
        <source>the first column (the tree top&apos;s column) is not an integer</source>
        <translation>první sloupec (sloupec vrcholu stromu) není celé číslo</translation>
    </message>
    <message>
        <source>the second TAB is missing: the row is read from between the first and the second TAB (column, TAB, row, TAB, ...)</source>
        <translation>chybí druhý tabulátor: řádek vrcholu se čte mezi prvním a druhým tabulátorem (sloupec, TAB, řádek, TAB, ...)</translation>
    </message>
    <message>
        <source>the second column (the tree top&apos;s row) is not an integer</source>
        <translation>druhý sloupec (řádek vrcholu stromu) není celé číslo</translation>
    </message>
    <message>
        <source>the tree top lies outside the loaded raster of %1 x %2 cells</source>
        <translation>vrchol stromu leží mimo nahraný rastr o %1 x %2 buňkách</translation>
    </message>
    <message>
        <source>the filtered height at this tree top is not a number and cannot be sorted</source>
        <translation>filtrovaná výška v tomto vrcholu není číslo a nelze ji seřadit</translation>
    </message>
    <message>
        <source>invalid floating-point operation in %1: a value is not a number</source>
        <translation>neplatná operace s reálnými čísly (%1): hodnota není číslo</translation>
    </message>
    <message>
        <source>division by zero in %1</source>
        <translation>dělení nulou (%1)</translation>
    </message>
    <message>
        <source>floating-point overflow in %1</source>
        <translation>přetečení reálného čísla (%1)</translation>
    </message>
    <message>
        <source>A run is in progress. Cancel it and close the window?</source>
        <translation>Výpočet ještě běží. Přerušit ho a zavřít okno?</translation>
    </message>
    <message>
        <source>the field is empty</source>
        <translation>pole je prázdné</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is not a whole number</source>
        <translation>„%1“ není celé číslo</translation>
    </message>
    <message>
        <source>%1 lies outside %2 to %3</source>
        <translation>%1 je mimo rozsah %2 až %3</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is not a number</source>
        <translation>„%1“ není číslo</translation>
    </message>
    <message>
        <source>%1; the field keeps %2</source>
        <translation>%1; pole si ponechává %2</translation>
    </message>
    <message>
        <source>the raster file holds %1 cells, but %2 x %3 = %4 cells are needed</source>
        <translation>soubor rastru obsahuje %1 buněk, ale je potřeba %2 x %3 = %4 buněk</translation>
    </message>
    <message>
        <source>cannot open the raster file (%1)</source>
        <translation>soubor rastru nelze otevřít (%1)</translation>
    </message>
    <message>
        <source>read error in the raster file</source>
        <translation>chyba čtení souboru rastru</translation>
    </message>
    <message>
        <source>no result of %1 x %2 to save (the labels hold %3 values); run the delineation on the loaded raster first</source>
        <translation>není co uložit: chybí výsledek o %1 x %2 buňkách (značky mají %3 hodnot); nejprve proveďte delineaci na nahraném rastru</translation>
    </message>
    <message>
        <source>cannot open the file (%1)</source>
        <translation>soubor nelze otevřít (%1)</translation>
    </message>
    <message>
        <source>expected an integer (%1)</source>
        <translation>očekává se celé číslo (%1)</translation>
    </message>
    <message>
        <source>expected a decimal number with the separator &apos;%1&apos; (%2)</source>
        <translation>očekává se desetinné číslo s oddělovačem &apos;%1&apos; (%2)</translation>
    </message>
    <message>
        <source>the file ends here; %1</source>
        <translation>soubor zde končí; %1</translation>
    </message>
    <message>
        <source>number of rasters</source>
        <translation>počet rastrů</translation>
    </message>
    <message>
        <source>pixel size</source>
        <translation>velikost pixelu</translation>
    </message>
    <message>
        <source>easting of the upper-left corner</source>
        <translation>souřadnice E levého horního rohu</translation>
    </message>
    <message>
        <source>northing of the upper-left corner</source>
        <translation>souřadnice N levého horního rohu</translation>
    </message>
    <message>
        <source>number of analyses</source>
        <translation>počet analýz</translation>
    </message>
    <message>
        <source>height limit</source>
        <translation>výškový limit</translation>
    </message>
    <message>
        <source>allometry weight</source>
        <translation>váha alometrie</translation>
    </message>
    <message>
        <source>slope-break weight</source>
        <translation>váha slope breaks</translation>
    </message>
    <message>
        <source>semivariance weight</source>
        <translation>váha semivariance</translation>
    </message>
    <message>
        <source>the path of a maxima file</source>
        <translation>cesta k souboru maxim</translation>
    </message>
    <message>
        <source>The maxima need a loaded and filtered raster of %1 x %2 cells; load the raster and run &quot;Filtrovat&quot; first.</source>
        <translation>Maxima potřebují nahraný a filtrovaný rastr o %1 x %2 buňkách; nejprve rastr nahrajte a stiskněte „Filtrovat“.</translation>
    </message>
    <message>
        <source>More than %1 local maxima reach the height limit of %2 m; raise the height limit or split the raster.</source>
        <translation>Výškový limit %2 m dosahuje více než %1 lokálních maxim; zvyšte výškový limit nebo rastr rozdělte.</translation>
    </message>
    <message>
        <source>The cleanup needs a filtered raster of %1 x %2 cells; run &quot;Filtrovat&quot; and &quot;Maxima 3x3&quot; first.</source>
        <translation>Čistka potřebuje filtrovaný rastr o %1 x %2 buňkách; nejprve stiskněte „Filtrovat“ a „Maxima 3x3“.</translation>
    </message>
    <message>
        <source>The maximum at column %1, row %2 lies outside the raster of %3 x %4 cells; run &quot;Maxima 3x3&quot; again.</source>
        <translation>Maximum ve sloupci %1, řádku %2 leží mimo rastr o %3 x %4 buňkách; stiskněte znovu „Maxima 3x3“.</translation>
    </message>
    <message>
        <source>Watershed</source>
        <translation>Watershed</translation>
    </message>
    <message>
        <source>There is no result to save yet: run Watershed first</source>
        <translation>Zatím není co uložit: nejprve stiskněte „Watershed“</translation>
    </message>
    <message>
        <source>The result of the last flooding (%1 cells) does not match the loaded raster of %2 x %3 cells: run Watershed again</source>
        <translation>Výsledek posledního zaplavení (%1 buněk) neodpovídá nahranému rastru o %2 x %3 buňkách: stiskněte znovu „Watershed“</translation>
    </message>
    <message>
        <source>growth tolerance</source>
        <translation>tolerance růstu</translation>
    </message>
    <message>
        <source>the base name of a result</source>
        <translation>základní název výsledku</translation>
    </message>
    <message>
        <source>Watershed: %1 tree tops are more than the list holds</source>
        <translation>Watershed: %1 vrcholů stromů je víc, než seznam pojme</translation>
    </message>
    <message>
        <source>Region growing needs a filtered raster of %1 x %2 cells: load and filter the raster first</source>
        <translation>Region growing potřebuje filtrovaný rastr o %1 x %2 buňkách: nejprve rastr nahrajte a filtrujte</translation>
    </message>
    <message>
        <source>the raster of %1 x %2 cells is too small for crowns: a crown needs at least 5 x 5 cells</source>
        <translation>rastr o %1 x %2 buňkách je pro koruny příliš malý: koruna potřebuje alespoň 5 x 5 buněk</translation>
    </message>
    <message>
        <source>tree top %1 at column %2, row %3 lies within 2 cells of the edge of the %4 x %5 raster: a crown starts only from a top with at least 2 cells between it and every edge</source>
        <translation>vrchol stromu %1 ve sloupci %2, řádku %3 leží méně než 3 buňky od okraje rastru %4 x %5: koruna začíná jen z vrcholu, který má od každého okraje alespoň 2 buňky mezi sebou a okrajem</translation>
    </message>
    <message>
        <source>There is no result to save yet: run Region growing first</source>
        <translation>Zatím není co uložit: nejprve stiskněte „Region growing“</translation>
    </message>
    <message>
        <source>The result of the last run (%1 x %2 cells) does not match the loaded raster of %3 x %4 cells: run Region growing again</source>
        <translation>Výsledek posledního výpočtu (%1 x %2 buněk) neodpovídá nahranému rastru o %3 x %4 buňkách: stiskněte znovu „Region growing“</translation>
    </message>
    <message>
        <source>Region growing: %1 of %2 crowns finished</source>
        <translation>Region growing: hotovo %1 z %2 korun</translation>
    </message>
    <message>
        <source>pixel size in metres</source>
        <translation>velikost pixelu v metrech</translation>
    </message>
    <message>
        <source>energy limit coefficient</source>
        <translation>koeficient limitu energie</translation>
    </message>
    <message>
        <source>largest relative energy increase</source>
        <translation>největší relativní nárůst energie</translation>
    </message>
    <message>
        <source>minimum edge height</source>
        <translation>minimální výška okraje</translation>
    </message>
    <message>
        <source>height weight</source>
        <translation>váha výšky</translation>
    </message>
    <message>
        <source>boundary length weight</source>
        <translation>váha délky hranice</translation>
    </message>
    <message>
        <source>roundness weight</source>
        <translation>váha kulatosti</translation>
    </message>
    <message>
        <source>eccentricity weight</source>
        <translation>váha excentricity</translation>
    </message>
    <message>
        <source>neighbourhood weight</source>
        <translation>váha vlivu okolí</translation>
    </message>
    <message>
        <source>pressure at distance 3</source>
        <translation>tlak ve vzdálenosti 3</translation>
    </message>
    <message>
        <source>pressure at distance 2</source>
        <translation>tlak ve vzdálenosti 2</translation>
    </message>
    <message>
        <source>pressure at distance 1</source>
        <translation>tlak ve vzdálenosti 1</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>%1, line %2 %3: %4</source>
        <translation>%1, řádek %2 %3: %4</translation>
    </message>
    <message>
        <source>this is a folder, not a file</source>
        <translation>toto je složka, ne soubor</translation>
    </message>
    <message>
        <source>this is a FIFO (named pipe), not a file</source>
        <translation>toto je FIFO (pojmenovaná roura), ne soubor</translation>
    </message>
    <message>
        <source>this is a device, not a file</source>
        <translation>toto je zařízení, ne soubor</translation>
    </message>
    <message>
        <source>this is a socket, not a file</source>
        <translation>toto je soket, ne soubor</translation>
    </message>
    <message>
        <source>this is not a regular file</source>
        <translation>toto není obyčejný soubor</translation>
    </message>
    <message>
        <source>(not a text file)</source>
        <translation>(není textový soubor)</translation>
    </message>
    <message>
        <source>the line is longer than %1 KiB; this does not look like a text file of this kind</source>
        <translation>řádek je delší než %1 KiB; nevypadá to na textový soubor tohoto druhu</translation>
    </message>
    <message>
        <source>the line holds NUL bytes: a binary file was named where a text file is expected</source>
        <translation>řádek obsahuje bajty NUL: místo textového souboru byl zadán binární soubor</translation>
    </message>
    <message>
        <source>cannot write the file: this is a folder</source>
        <translation>do souboru nelze zapisovat: toto je složka</translation>
    </message>
    <message>
        <source>disk full while writing the file</source>
        <translation>při zápisu souboru se zaplnil disk</translation>
    </message>
    <message>
        <source>disk quota exceeded while writing the file</source>
        <translation>při zápisu souboru byla překročena disková kvóta</translation>
    </message>
    <message>
        <source>unknown error</source>
        <translation>neznámá chyba</translation>
    </message>
    <message>
        <source>cannot write the file (%1)</source>
        <translation>do souboru nelze zapisovat (%1)</translation>
    </message>
    <message>
        <source>cannot close the file (%1)</source>
        <translation>soubor nelze zavřít (%1)</translation>
    </message>
    <message>
        <source>cannot replace the file (%1)</source>
        <translation>soubor nelze nahradit (%1)</translation>
    </message>
    <message>
        <source>written after it was finished</source>
        <translation>zápis po dokončení souboru</translation>
    </message>
    <message>
        <source>the %1 %2 is not a number; the header&apos;s map info needs one (with &apos;%3&apos; or &apos;.&apos;)</source>
        <translation>%1 %2 není číslo; řádek map info v hlavičce ho potřebuje (s &apos;%3&apos; nebo &apos;.&apos;)</translation>
    </message>
    <message>
        <source>easting</source>
        <translation>souřadnice E</translation>
    </message>
    <message>
        <source>northing</source>
        <translation>souřadnice N</translation>
    </message>
    <message>
        <source>cannot encode the picture as PNG</source>
        <translation>obraz nelze zakódovat jako PNG</translation>
    </message>
    <message>
        <source>Watershed: the raster of %1 x %2 cells is too large to flood</source>
        <translation>Watershed: rastr o %1 x %2 buňkách je na zaplavování příliš velký</translation>
    </message>
    <message>
        <source>the tree tops take their heights from the filtered raster, which does not have %1 x %2 cells yet; run &quot;Filtrovat&quot; with the detection&apos;s kernel first</source>
        <translation>vrcholy berou výšky z filtrovaného rastru, který ještě nemá %1 x %2 buněk; nejprve spusťte &quot;Filtrovat&quot; se stejným jádrem jako při detekci</translation>
    </message>
    <message>
        <source>the file has more tree tops than the %1 the list holds</source>
        <translation>soubor má víc vrcholů, než kolik pojme seznam (%1)</translation>
    </message>
    <message>
        <source>Cancelled by the user.</source>
        <translation>Přerušeno uživatelem.</translation>
    </message>
    <message>
        <source>The loaded raster is empty: &quot;X&quot; or &quot;Y&quot; is 0</source>
        <translation>Nahraný rastr je prázdný: &quot;X&quot; nebo &quot;Y&quot; je 0</translation>
    </message>
    <message>
        <source>%1 has too many decimals: the field takes %2 at most</source>
        <translation>%1 má příliš mnoho desetinných míst: pole jich bere nejvýš %2</translation>
    </message>
    <message>
        <source>Saved: %1</source>
        <translation>Uloženo: %1</translation>
    </message>
    <message>
        <source>The file %1 already exists. Replace it?</source>
        <translation>Soubor %1 už existuje. Nahradit ho?</translation>
    </message>
    <message>
        <source>The files %1 already exist. Replace them?</source>
        <translation>Soubory %1 už existují. Nahradit je?</translation>
    </message>
    <message>
        <source>a write failed</source>
        <translation>zápis selhal</translation>
    </message>
    <message>
        <source>standard output cannot be written: %1</source>
        <translation>standardní výstup nelze zapsat: %1</translation>
    </message>
    <message>
        <source>invalid floating-point operation in the display: the raster holds infinite heights (%1 at cell (%2, %3))</source>
        <translation>neplatná operace s reálnými čísly při zobrazení: rastr obsahuje nekonečné výšky (%1 v buňce (%2, %3))</translation>
    </message>
    <message>
        <source>Watershed: the filtered raster holds infinite heights (+inf, -inf) alone; no crowns can be outlined</source>
        <translation>Watershed: filtrovaný rastr obsahuje jen nekonečné výšky (+inf, -inf); koruny nelze vymezit</translation>
    </message>
</context>
</TS>
