// An application that calls the library's string and date functions, signal,
// queue, stack and clock blocks and the controller's array, counter, fill and
// number-formatting blocks; its results are the first DINT/REAL and 8-bit variables.
#pragma once
#include <string>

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
