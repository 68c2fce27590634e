// Polski.
I18N_DICTS['pl'] = {
  zediz: {
    update: { available: 'Dostępna jest wersja {ver}', open: 'Pobierz', dismiss: 'Zamknij' },
    picker: {
      title: 'Wybierz awatara', sub: 'Wybierz, co pokazuje cię w pokoju. Możesz to zmienić w dowolnej chwili.', src_window: 'Okno',
      src_camera: 'Kamera', src_image: 'Obraz', src_spout: 'Spout2', image_last: 'Poprzedni obraz', image_other: 'Inny obraz…',
      later: 'Później', spout_applied: 'Wyświetlane jest źródło Spout2 {name}',
    },
    entry: {
      tagline: 'Spotkajcie się jako awatary i streamujcie razem', bg_c1_title: 'Pierwszy kolor', bg_c2_title: 'Drugi kolor',
      dir_v: 'Pionowo', dir_h: 'Poziomo', dir_diag_dr: 'Ukośnie (w prawo w dół)', dir_diag_dl: 'Ukośnie (w lewo w dół)',
    },
    stream: {
      btn: 'Tryb transmisji', btn_on: 'Tryb transmisji włączony', title: 'Zablokuj scenę i zachowaj czyste płótno do transmisji',
      banner: 'W trybie transmisji nie można edytować sceny. Najpierw wyłącz tryb transmisji.', release: 'Wyłącz',
      howto: 'Tryb transmisji jest włączony: przechwyć widok transmisji w programie do streamowania. Naciśnij „Wyłącz”, aby znów edytować.',
      help_title: 'Jak działa tryb transmisji', fps: 'widok {fps} kl./s',
    },
    header: {
      not_joined: 'Poza pokojem', id_btn_title: 'Kopiuj kod pokoju', share_title: 'Kopiuj link z zaproszeniem',
      leave_title: 'Opuść pokój', lock_title: 'Zablokuj',
    },
    toast: {
      not_joined: 'Nie jesteś jeszcze w pokoju', code_copied: 'Skopiowano kod pokoju {code}', url_copied: 'Skopiowano link z zaproszeniem',
      no_camera: 'Nie znaleziono kamery', no_spout: 'Nie ma jeszcze źródła Spout2. Twój awatar pojawi się, gdy tylko któreś wystartuje.',
      no_clipboard_image: 'W schowku nie ma obrazu',
    },
  },
  camcut: { failed: 'Wycinanie tła nie powiodło się i zostało wyłączone' },
  photo: { btn: 'Zdjęcie', shoot: 'Zrób zdjęcie', saved: 'Zapisano {name}', empty: 'Na razie nie ma nic do zapisania', failed: 'Nie udało się zapisać zdjęcia' },
  entry: {
    tagline: 'Spotkajcie się jako awatary i streamujcie razem', name_label: 'Nazwa', name_ph: 'Wyświetlana nazwa (do 20 znaków)',
    title_label: 'Tytuł', title_ph: 'Tytuł (do 30 znaków)', bg_label: 'Tło identyfikatora', bg_enable: 'Użyj tła',
    bg_grad: 'Gradient', create_btn: 'Utwórz pokój', or_divider: 'lub', code_label: 'Kod pokoju', code_ph: 'Kod z 6 znaków',
    join_btn: 'Dołącz', guide_link: 'Poradnik', legal_link: 'Regulamin', contact_link: 'Społeczność',
  },
  reconnect: { heading: 'Utracono połączenie. Łączenie ponownie…', btn: 'Połącz teraz' },
  room: {
    role_guest: 'Uczestnik', role_host: 'Gospodarz', connecting: 'Łączenie…', leave: 'Wyjdź', mode_a: 'A Wspólny',
    mode_b: 'B Osobisty', mode_c: 'C Udostępnianie ekranu', trim: 'Przytnij', trim_confirm: 'Zastosuj', trim_cancel: 'Anuluj',
  },
  guide: {
    snap: 'Przyciągaj do wzoru', hide: 'Ukryj wzór', showing: 'Wzór układu', show: 'Pokaż wzór',
    toast_unmatched: 'Niektóre miejsca są jeszcze wolne; wzór pokazuje, gdzie są', image_failed: 'Brak podglądu, zapisano bez obrazu',
  },
  roombg: {
    title: 'Tło pokoju', too_large: 'Obraz jest za duży nawet przy najniższej jakości', toast_offered: 'Zaproponowano twoje tło pokojowi',
    video_too_large: 'Film ma więcej niż 8 MB', video_too_long: 'Film trwa dłużej niż 30 sekund', video_too_big: 'Film jest większy niż 1920×1080',
    video_unreadable: 'Nie udało się odczytać filmu',
  },
  roomitem: {
    add: 'Dodaj przedmiot', you: 'Ty', full: 'Możesz umieścić najwyżej {n}', fail_type: 'Tego typu pliku nie można użyć',
    fail_size: 'Plik jest za duży', fail_side: 'Obraz jest za duży', fail_url: 'Nie udało się przygotować obrazu',
    fail_decode: 'Nie udało się odczytać obrazu', need_room: 'Najpierw dołącz do pokoju', remove: 'Usuń', reset_size: 'Oryginalny rozmiar',
  },
};
