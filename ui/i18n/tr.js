// Türkçe.
I18N_DICTS['tr'] = {
  zediz: {
    update: { available: '{ver} sürümü çıktı', open: 'İndir', dismiss: 'Kapat' },
    picker: {
      title: 'Avatarını seç', sub: 'Odada seni neyin göstereceğini seç. İstediğin zaman değiştirebilirsin.', src_window: 'Pencere',
      src_camera: 'Kamera', src_image: 'Görsel', src_spout: 'Spout2', image_last: 'Önceki görsel', image_other: 'Başka bir görsel…',
      later: 'Sonra', spout_applied: 'Spout2 kaynağı {name} gösteriliyor',
    },
    entry: {
      tagline: 'Avatar olarak buluşun, birlikte yayın yapın', bg_c1_title: 'Birinci renk', bg_c2_title: 'İkinci renk',
      dir_v: 'Dikey', dir_h: 'Yatay', dir_diag_dr: 'Çapraz (sağ alta)', dir_diag_dl: 'Çapraz (sol alta)',
    },
    stream: {
      btn: 'Yayın modu', btn_on: 'Yayın modu açık', title: 'Sahneyi sabitle ve tuvali yayın için temiz tut',
      banner: 'Yayın modunda sahne düzenlenemez. Önce yayın modunu kapat.', release: 'Kapat',
      howto: 'Yayın modu açık: yayın görünümünü yayın yazılımında yakala. Yeniden düzenlemek için “Kapat”a bas.',
      help_title: 'Yayın modu nasıl çalışır', fps: 'görünüm {fps} fps',
    },
    header: { not_joined: 'Odada değil', id_btn_title: 'Oda kodunu kopyala', share_title: 'Davet bağlantısını kopyala', leave_title: 'Odadan çık', lock_title: 'Kilitle' },
    toast: {
      not_joined: 'Henüz bir odada değilsin', code_copied: '{code} oda kodu kopyalandı', url_copied: 'Davet bağlantısı kopyalandı',
      no_camera: 'Kamera bulunamadı', no_spout: 'Henüz Spout2 kaynağı yok. Biri başlar başlamaz avatarın görünecek.',
      no_clipboard_image: 'Panoda görsel yok',
    },
  },
  camcut: { failed: 'Arka plan kaldırma başarısız oldu ve kapatıldı' },
  photo: { btn: 'Fotoğraf', shoot: 'Fotoğraf çek', saved: '{name} kaydedildi', empty: 'Henüz kaydedilecek bir şey yok', failed: 'Fotoğraf kaydedilemedi' },
  entry: {
    tagline: 'Avatar olarak buluşun, birlikte yayın yapın', name_label: 'Ad', name_ph: 'Görünen ad (en fazla 20)', title_label: 'Unvan',
    title_ph: 'Unvan (en fazla 30)', bg_label: 'İsim kartı arka planı', bg_enable: 'Arka plan kullan', bg_grad: 'Geçiş',
    create_btn: 'Oda oluştur', or_divider: 'veya', code_label: 'Oda kodu', code_ph: '6 karakterli kod', join_btn: 'Katıl',
    guide_link: 'Kılavuz', legal_link: 'Koşullar', contact_link: 'Topluluk',
  },
  reconnect: { heading: 'Bağlantı koptu. Yeniden bağlanılıyor…', btn: 'Şimdi yeniden bağlan' },
  room: {
    role_guest: 'Katılımcı', role_host: 'Ev sahibi', connecting: 'Bağlanıyor…', leave: 'Çık', mode_a: 'A Ortak', mode_b: 'B Kişisel',
    mode_c: 'C Ekran paylaşımı', trim: 'Kırp', trim_confirm: 'Uygula', trim_cancel: 'İptal',
  },
  guide: {
    snap: 'Kılavuza yasla', hide: 'Kılavuzu gizle', showing: 'Yerleşim kılavuzu', show: 'Kılavuzu göster',
    toast_unmatched: 'Bazı yerler hâlâ boş; kılavuz nerede olduklarını gösteriyor', image_failed: 'Henüz önizleme yok, görselsiz kaydedildi',
  },
  roombg: {
    title: 'Oda arka planı', too_large: 'Görsel en düşük kalitede bile çok büyük', toast_offered: 'Arka planın odaya önerildi',
    video_too_large: 'Video 8 MB’tan büyük', video_too_long: 'Video 30 saniyeden uzun', video_too_big: 'Video 1920×1080’den büyük',
    video_unreadable: 'Video okunamadı',
  },
  roomitem: {
    add: 'Oda eşyası ekle', you: 'Sen', full: 'En fazla {n} eşya yerleştirebilirsin', fail_type: 'Bu dosya türü kullanılamaz',
    fail_size: 'Dosya çok büyük', fail_side: 'Görsel çok büyük', fail_url: 'Görsel hazırlanamadı', fail_decode: 'Görsel okunamadı',
    need_room: 'Önce bir odaya katıl', remove: 'Kaldır', reset_size: 'Özgün boyut',
  },
};
