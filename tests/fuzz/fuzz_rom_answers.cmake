# ECC, boot-ROM-routine, IAP, boot-ROM flash-interface and boot-ROM serial-NOR images: Init, an erase and a program on any ROM answers.
pellow_fuzz(NAME fuzz_rom_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_rom_answers.cpp LIBS drvrun)
foreach(dep flashdrv_ctl_images flashdrv_iap_images flashdrv_romapi_images flashdrv_romnor_images)
  if(TARGET fuzz_rom_answers AND TARGET ${dep})
    add_dependencies(fuzz_rom_answers ${dep})
  endif()
endforeach()
