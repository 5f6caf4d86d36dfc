// An application that calls the library's string and date functions, signal,
// queue, stack and clock blocks and the controller's array, counter, fill and
// number-formatting blocks; its results are the first DINT/REAL and 8-bit variables.
#pragma once
#include <string>

// Holds two small applications as assembler source text: one chains string calls and exercises
// blocks every cycle, the other builds, writes and re-reads XML. In the first, results feed later
// calls: Mid comes from Src and is then measured and searched for, and Rep is searched the same
// way. Tog flips on each pass and drives the queue and stack inputs. Declaration order fixes each
// variable's index, with REAL counted among the DINTs and USINT among the BOOLs, so new variables
// belong after the numbered results. A1 to A3, Buf1 to Buf3, C1 to C8 and F1 to F2 are used as
// arrays and must stay adjacent.
inline std::string LibUseApp() {
  return "app LibUse\ncycle 0\n"
         "class AVERAGE\nclass FIFO\nclass STACKINT\nclass ARSORT\nclass CTU\nclass INTTOASCII\nclass FILL\n"
         "class DTCURDATETIME\n"
         "instance Av AVERAGE\ninstance Fi FIFO\ninstance St STACKINT\ninstance So ARSORT\ninstance Cu CTU\n"
         "instance It INTTOASCII\ninstance Fl FILL\ninstance Dt DTCURDATETIME\n"
         // 32-bit results, IEC:DINT:1 to 14
         "var Len DINT\nvar Pos DINT\nvar Pos2 DINT\nvar Hour DINT\nvar Avg REAL\nvar FOut DINT\nvar FCount DINT\n"
         "var Top DINT\nvar A1 DINT = 3\nvar A2 DINT = -1\nvar A3 DINT = 2\nvar F1 DINT\nvar F2 DINT\nvar Year DINT\n"
         "var N2 DINT = 2\nvar P3 DINT = 3\nvar Stamp DINT = 90000000\nvar In REAL = 2.5\nvar Seven DINT = 7\n"
         "var Five DINT = 5\nvar Rd DINT\nvar Wr DINT\nvar Buf1 DINT\nvar Buf2 DINT\nvar Buf3 DINT\nvar Depth DINT\n"
         "var Mo DINT\nvar Dy DINT\nvar Hr DINT\nvar Mi DINT\nvar Se DINT\nvar Ms DINT\nvar Samples DINT\n"
         // 8-bit results, IEC:BOOL:1 to 13
         "var Tog BOOL\nvar On BOOL = TRUE\nvar Q BOOL\nvar Sorted BOOL\nvar Fits BOOL\n"
         "var C1 USINT\nvar C2 USINT\nvar C3 USINT\nvar C4 USINT\nvar C5 USINT\nvar C6 USINT\nvar C7 USINT\n"
         "var C8 USINT\nvar Off BOOL\nvar Empty BOOL\nvar Ovf BOOL\nvar SEmpty BOOL\nvar SOvf BOOL\nvar Last BOOL\n"
         "var Pv INT = 3\nvar Cv INT\nvar Num INT = 123\nvar Dec INT = 2\nvar Wid INT = 6\nvar One INT = 1\n"
         "var Two INT = 2\nvar Tod TIME\n"
         "var Src STRING cap 10 = \"ABCDEF\"\nvar Xy STRING cap 4 = \"xy\"\nvar Mid STRING cap 10\n"
         "var Rep STRING cap 10\n"
         "task Main P\nprogram P\n"
         "  NOT Tog Tog\n"
         "  op 285 46 4 Mid Src P3 N2\n"          // MID('ABCDEF', 3, 2) = 'BCD'
         "  op 285 47 2 Len Mid\n"                // MLEN = 3
         "  op 285 43 3 Pos Src Mid\n"            // FIND = 2
         "  op 285 48 5 Rep Src Xy N2 P3\n"       // REPLACE(.., 'xy', 2, 3) = 'ABxyEF'
         "  op 285 43 3 Pos2 Rep Xy\n"            // FIND = 3
         "  op 285 125 2 Hour Stamp\n"            // DTHOUR of 25 h = 25
         "  op 287 Av 4 On In Samples Avg\n"
         "  op 287 Fi 13 2 Tog Off Off Seven FOut Buf1 3 Empty Ovf FCount Rd Wr\n"
         "  op 287 St 8 Tog Off Off Five Depth SEmpty SOvf Top\n"
         "  op 287 So 4 2 A1 3 Sorted\n"
         "  op 287 Cu 5 On Off Pv Q Cv\n"
         "  op 287 It 7 Num C1 8 Dec Wid On Fits\n"
         "  op 287 Fl 5 2 One F1 2 Two\n"
         "  op 287 Dt 10 On Year Mo Dy Hr Mi Se Ms Tod Last\n"
         "end\n";
}

// Writes its variables as an XML document ("vars.xml") once its counter has
// reached 20, and at start parses "py.xml" and writes it back as "py_out.xml".
inline std::string XmlUseApp() {
  // Count gains 1 per pass and MIN holds it at 20, the value Hundred carries, so Full stays TRUE
  // from then on and only Written keeps the document from being built again. Each Ac call
  // overwrites El with the new child, so the attributes and content of one element must be set
  // before the next Ac. Sc's first operand goes with the type of the value: 2 for Count, 3 for
  // Gain, 5 for Label. Doc is freed only after Wf has written it, and Written is set last. Err
  // starts at -1 until Le stores its answer.
  return "app XmlUse\ncycle 0\nheap 65536\n"
         "class XMLNEWDOC\nclass XMLADDCHILD\nclass XMLSETTAGATTRIB\nclass XMLSETTAGCONT\nclass XMLWRITEDOCFILE\n"
         "class XMLFREEDOC\nclass XMLPARSEDOCFILE\nclass XMLLASTERROR\n"
         "instance Nd XMLNEWDOC\ninstance Ac XMLADDCHILD\ninstance Sa XMLSETTAGATTRIB\ninstance Sc XMLSETTAGCONT\n"
         "instance Wf XMLWRITEDOCFILE\ninstance Fd XMLFREEDOC\ninstance Pf XMLPARSEDOCFILE\ninstance Le XMLLASTERROR\n"
         // IEC:DINT:1 Count, 2 Doc, 3 El, 4 Py, 5 Err, 6 Gain
         "var Count DINT\nvar Doc DINT\nvar El DINT\nvar Py DINT\nvar Err DINT = -1\nvar Gain REAL = 1.5\n"
         "var One DINT = 1\nvar Hundred DINT = 20\nvar Ok BOOL\nvar Full BOOL\nvar Written BOOL\n"
         "var Label STRING cap 16 = \"pump <A&B> 'x'\"\n"
         "var DocName STRING cap 8 = \"vars\"\nvar VarTag STRING cap 8 = \"var\"\n"
         "var NameKey STRING cap 8 = \"name\"\nvar TypeKey STRING cap 8 = \"type\"\n"
         "var NCount STRING cap 8 = \"Count\"\nvar NGain STRING cap 8 = \"Gain\"\nvar NLabel STRING cap 8 = \"Label\"\n"
         "var TDint STRING cap 8 = \"DINT\"\nvar TReal STRING cap 8 = \"REAL\"\nvar TString STRING cap 8 = \"STRING\"\n"
         "var File STRING cap 16 = \"vars.xml\"\nvar PyIn STRING cap 16 = \"py.xml\"\n"
         "var PyOut STRING cap 16 = \"py_out.xml\"\n"
         "task Main Cycle\ntask @@B Begin\n"
         "program Cycle\n"
         "  ADD Count Count One\n"
         "  op 285 23 3 Count Count Hundred\n"  // MIN: the counter stops at 20
         "  EQ Full Count Hundred\n"
         "  op 66 Full ~done\n"                 // not yet
         "  op 65 Written ~done\n"              // once
         "  op 287 Nd 2 DocName Doc\n"
         "  op 287 Ac 3 Doc VarTag El\n"
         "  op 287 Sa 5 5 El NameKey NCount Ok\n"
         "  op 287 Sa 5 5 El TypeKey TDint Ok\n"
         "  op 287 Sc 4 2 El Count Ok\n"
         "  op 287 Ac 3 Doc VarTag El\n"
         "  op 287 Sa 5 5 El NameKey NGain Ok\n"
         "  op 287 Sa 5 5 El TypeKey TReal Ok\n"
         "  op 287 Sc 4 3 El Gain Ok\n"
         "  op 287 Ac 3 Doc VarTag El\n"
         "  op 287 Sa 5 5 El NameKey NLabel Ok\n"
         "  op 287 Sa 5 5 El TypeKey TString Ok\n"
         "  op 287 Sc 4 5 El Label Ok\n"
         "  op 287 Wf 3 Doc File Ok\n"
         "  op 287 Fd 2 Doc Ok\n"
         "  COPY8 Written 1\n"
         "done:\n"
         "end\n"
         "program Begin\n"
         "  op 287 Pf 2 PyIn Py\n"
         "  op 287 Wf 3 Py PyOut Ok\n"
         "  op 287 Le 1 Err\n"
         "end\n";
}
