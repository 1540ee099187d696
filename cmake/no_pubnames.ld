/* Added to the default linker script: drops the name tables of split debug information,
   which gdb does not need (it indexes the .dwo files itself) and which would otherwise
   be most of every program's size. */
SECTIONS
{
  /DISCARD/ : { *(.debug_gnu_pubnames) *(.debug_gnu_pubtypes) }
}
INSERT AFTER .bss;
